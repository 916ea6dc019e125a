/* The header NAL unit iterator over edge-case regions. */
#include <gtest/gtest.h>

#include <ostream>

#include "headernal.h"
#include "parsers-test-util.h"

namespace {

struct Unit {
  guint8 type;
  guint32 offset;
  guint32 size;
};

struct IteratorRow {
  const char *name;
  gint codec;
  Bytes region;
  std::vector<Unit> units; /* reported in order, then... */
  HeaderNalResult last;    /* ...this result */
};

/* gtest names the row instead of dumping its bytes (padding included). */
void PrintTo(const IteratorRow &row, std::ostream *os) { *os << row.name; }

const Bytes kSps = {0x67, 0x42, 0xC0, 0x1E, 0x95, 0xA0};
const Bytes kPps = {0x68, 0xCE, 0x3C, 0x80};

class HeaderNalIteratorTest : public ::testing::TestWithParam<IteratorRow> {};

TEST_P(HeaderNalIteratorTest, ReportsUnitsThenEnds) {
  const IteratorRow &row = GetParam();
  HeaderNalIterator it;
  header_nal_iterator_init(&it, row.region.data(), guint32(row.region.size()), row.codec);

  HeaderNal nal;
  for (size_t i = 0; i < row.units.size(); ++i) {
    ASSERT_EQ(header_nal_iterator_next(&it, &nal), HEADER_NAL_OK) << "unit " << i;
    EXPECT_EQ(nal.type, row.units[i].type) << "unit " << i;
    EXPECT_EQ(nal.offset, row.units[i].offset) << "unit " << i;
    EXPECT_EQ(nal.size, row.units[i].size) << "unit " << i;
    EXPECT_EQ(nal.data, row.region.data()) << "unit " << i;
    EXPECT_EQ(nal.codec, row.codec) << "unit " << i;
  }
  EXPECT_EQ(header_nal_iterator_next(&it, &nal), row.last);
  /* The end (or the error) is sticky: the iterator does not move past it. */
  EXPECT_EQ(header_nal_iterator_next(&it, &nal), row.last);
}

/* clang-format off */
const IteratorRow kIteratorRows[] = {
    {"EmptyRegionEnds", 0, {}, {}, HEADER_NAL_END},
    {"SpsThenPps", 0, annexb({kSps, kPps}), {{7, 0, 10}, {8, 10, 8}}, HEADER_NAL_END},
    {"H265PrefixSei", 1, annexb({{0x4E, 0x01, 0x05, 0x10, 0xFF}}), {{39, 0, 9}}, HEADER_NAL_END},
    {"H265VpsSpsPps", 1, annexb({{0x40, 0x01, 0x0C}, {0x42, 0x01, 0x01}, {0x44, 0x01, 0xC1}}),
     {{32, 0, 7}, {33, 7, 7}, {34, 14, 7}}, HEADER_NAL_END},
    /* The same header byte read as H.264 gives the low five bits. */
    {"H264ReadsLowBits", 0, annexb({{0x4E, 0x01, 0x05}}), {{14, 0, 7}}, HEADER_NAL_END},
    {"ThreeByteStartCodeFirst", 0, annexb({kSps}, 3), {}, HEADER_NAL_ERROR},
    {"EmptyUnit", 0, cat({{0x00, 0x00, 0x00, 0x01}, annexb({{0x06, 0x05, 0x01}})}), {},
     HEADER_NAL_ERROR},
    {"EmptyLastUnit", 0, cat({annexb({kSps}), {0x00, 0x00, 0x00, 0x01}}), {{7, 0, 10}},
     HEADER_NAL_ERROR},
    {"StartCodeOnly", 0, {0x00, 0x00, 0x00, 0x01}, {}, HEADER_NAL_ERROR},
    {"OneByte", 0, {0x00}, {}, HEADER_NAL_ERROR},
    {"TwoBytes", 0, {0x00, 0x00}, {}, HEADER_NAL_ERROR},
    {"ThreeBytes", 0, {0x00, 0x00, 0x01}, {}, HEADER_NAL_ERROR},
    {"NoStartCode", 0, {0x67, 0x42, 0x00, 0x1E, 0x00}, {}, HEADER_NAL_ERROR},
    /* A 3-byte start code inside the last unit does not split it. */
    {"ThreeByteStartCodeInsideLast", 0,
     cat({annexb({kSps}), annexb({{0x06, 0x05, 0x00, 0x00, 0x01, 0x06, 0x80}})}),
     {{7, 0, 10}, {6, 10, 11}}, HEADER_NAL_END},
    {"ThreeByteStartCodeInsideFirst", 0,
     cat({annexb({{0x06, 0x05, 0x00, 0x00, 0x01, 0x06}}), annexb({kPps})}),
     {{6, 0, 10}, {8, 10, 8}}, HEADER_NAL_END},
    /* Zeros before a start code stay with the unit before it. */
    {"TrailingZerosStayInUnit", 0, cat({annexb({kSps}), {0x00, 0x00}, annexb({kPps})}),
     {{7, 0, 12}, {8, 12, 8}}, HEADER_NAL_END},
    /* A start code cut by the end of the region belongs to the last unit. */
    {"TruncatedStartCodeAtEnd", 0, cat({annexb({kSps}), {0x00, 0x00, 0x00}}), {{7, 0, 13}},
     HEADER_NAL_END},
    /* The iterator reports types, it does not judge them. */
    {"ZeroHeaderByte", 0, annexb({{0x00, 0x11}}), {{0, 0, 6}}, HEADER_NAL_END},
};
/* clang-format on */

INSTANTIATE_TEST_SUITE_P(Regions, HeaderNalIteratorTest, ::testing::ValuesIn(kIteratorRows),
                         row_name<IteratorRow>);

/* The units tile the region: each starts where the previous one ended, so a
 * caller that wraps them as memories covers the header exactly once. */
TEST(HeaderNalIterator, UnitsTileARealHeader) {
  const Bytes sei = {0x06, 0x05, 0x10, 0xDC, 0x45, 0xE9, 0xBD, 0xE6, 0xD9, 0x48, 0xB7, 0x96,
                     0x2C, 0xD8, 0x20, 0xD9, 0x23, 0xEE, 0xEF, 0x00, 0x00, 0x01, 0x80};
  const Bytes region = annexb({{0x09, 0xF0}, kSps, kPps, sei});
  HeaderNalIterator it;
  header_nal_iterator_init(&it, region.data(), guint32(region.size()), 0);
  HeaderNal nal;
  guint32 next = 0;
  std::vector<guint8> types;
  while (header_nal_iterator_next(&it, &nal) == HEADER_NAL_OK) {
    EXPECT_EQ(nal.offset, next);
    next = nal.offset + nal.size;
    types.push_back(nal.type);
  }
  EXPECT_EQ(next, region.size());
  EXPECT_EQ(types, (std::vector<guint8>{9, 7, 8, 6}));
}

} /* namespace */
