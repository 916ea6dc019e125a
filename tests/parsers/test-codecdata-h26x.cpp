/* avcC and hvcC records built from byte fixtures of key-frame headers, and
 * the removal of emulation-prevention bytes. */
#include <gtest/gtest.h>

#include "codecdata.h"
#include "parsers-test-util.h"

namespace {

using Units = std::vector<Bytes>;

// Writes the length-prefixed form that avcC and hvcC share, where a size and not a start code
// separates the units. The units go in as they are in the stream, escape bytes included.
void append_units(Bytes &out, const Units &units) {
  for (const Bytes &u : units) {
    // The length is 16 bits, high byte first, so the 11-byte kSps gives 00 0B. 65535 is the
    // largest size that fits; 65536 would wrap to 00 00, which is why the oversized SPS row
    // expects no record at all.
    out.push_back(guint8(u.size() >> 8));
    out.push_back(guint8(u.size()));
    out.insert(out.end(), u.begin(), u.end());
  }
}

/* The avcC a test expects; profile: profile_idc, constraint flags, level_idc.
 * High profiles end with chroma format and bit depths: these fixtures are
 * too short for GStreamer's SPS parser, so most read as 4:2:0, 8 bits. */
Bytes avcc(const Bytes &profile, const Units &sps, const Units &pps,
           const Bytes &extension = {0xFD, 0xF8, 0xF8, 0x00}) {
  // 0xFF is six reserved one bits plus a NAL length size of 4 stored as 3. The SPS count sits in
  // the low five bits under three reserved ones, so one SPS gives E1 and eight give E8.
  Bytes out = cat({{0x01}, profile, {0xFF, guint8(0xE0 | sps.size())}});
  append_units(out, sps);
  // Unlike the SPS count, the PPS count takes a whole byte with no reserved bits.
  out.push_back(guint8(pps.size()));
  append_units(out, pps);
  const guint8 p = profile[0];
  // Only these profile_idc values carry the four extra bytes at the end. The escaped SPS has
  // profile 0, so its expected record stops after the last PPS.
  if (p == 100 || p == 110 || p == 122 || p == 144) out = cat({out, extension});
  return out;
}

/* The hvcC a test expects; general: the 12 profile-tier-level bytes.  The
 * chroma format and bit depths read as 4:2:0, 8 bits; numTemporalLayers and
 * temporalIdNested come from the byte after the first SPS's NAL header. */
Bytes hvcc(const Bytes &general, const Units &vps, const Units &sps, const Units &pps) {
  // Index 2 skips the two-byte H.265 NAL header, so callers must pass at least one SPS of three or
  // more bytes. With several SPS the first one decides.
  const guint8 b = sps[0][2];
  // The layer count goes in bits 3 to 5, the nesting flag in bit 2, and 3 in the low bits stands
  // for 4-byte NAL lengths. For kSps265 the byte is 01: (0 + 1) << 3 is 08, the flag adds 04 and
  // the length size 03, giving 0F as in kHvccHead.
  const guint8 temporal = guint8(((((b >> 1) & 7) + 1) << 3) | ((b & 1) << 2) | 0x03);
  // The fixed part is 23 bytes: the version, the 12 general bytes and ten more, the last of which
  // is the number of arrays that follow.
  Bytes out =
      cat({{0x01}, general, {0xF0, 0x00, 0xFC, 0xFD, 0xF8, 0xF8, 0x00, 0x00, temporal, 0x03}});
  // NAL types 32, 33 and 34 for VPS, SPS and PPS. The order must match that of the arrays below,
  // since one index walks both.
  const guint8 types[] = {0x20, 0x21, 0x22}; /* array_completeness 0 */
  const Units *arrays[] = {&vps, &sps, &pps};
  for (int i = 0; i < 3; ++i) {
    // An array starts with its type and a 16-bit unit count, so it costs three bytes before the
    // first unit length.
    out.insert(out.end(), {types[i], guint8(arrays[i]->size() >> 8), guint8(arrays[i]->size())});
    append_units(out, *arrays[i]);
  }
  return out;
}

/* n distinct copies of a unit (the last byte counts up). */
Units copies(const Bytes &unit, int n) {
  // Distinct copies let the overflow tests tell which units were kept, not just how many. Changing
  // the last byte leaves the header and profile bytes alone, so the expected level and profile
  // stay those of the original.
  Units out;
  for (int i = 0; i < n; ++i) {
    out.push_back(unit);
    // Copy 0 equals the original. Nine copies of kSps end in 01 to 09, and twenty end in 01 to 14
    // hex. An ending that wrapped to 00 would blur into the next start code, so check this when
    // changing a fixture's last byte.
    out.back().back() = guint8(out.back().back() + i);
  }
  return out;
}

// n must not exceed units.size(), as the end iterator is not checked.
Units first(const Units &units, size_t n) { return Units(units.begin(), units.begin() + n); }

/* --- H.264 fixtures --- */
const Bytes kSps = {0x67, 0x64, 0x00, 0x1F, 0xAC, 0xD9, 0x40, 0x50, 0x05, 0xBB, 0x01}; /* 11 */
// The H.264 NAL type is the low five bits of the first byte: 0x68 is 8 (PPS), 0x65 is 5 (IDR
// slice), 0x41 is 1 (other slice), 0x09 is a delimiter and 0x06 an SEI.
const Bytes kPps = {0x68, 0xEB, 0xE3, 0xCB};                                           /* 4 */
const Bytes kPps2 = {0x68, 0xEE, 0x3C, 0xB0};
const Bytes kIdr = {0x65, 0x88, 0x84, 0x00, 0x33, 0xFF};
const Bytes kNonIdr = {0x41, 0x9A, 0x02};
const Bytes kAud = {0x09, 0xF0};
const Bytes kSei = {0x06, 0x05, 0x04, 0xDC, 0x45, 0xE9, 0xBD, 0x80};
/* 00 00 03 in the profile bytes: profile 00, constraints 00, level 1E. */
const Bytes kEscapedSps = {0x67, 0x00, 0x00, 0x03, 0x1E, 0xAC, 0x80};
// Bytes 1 to 3 of kSps; the last one, 1F, is also the level that the rows expect.
const Bytes kProfile = {0x64, 0x00, 0x1F};

/* The 30-byte record of the SPS and PPS above, written out.
 * High profile (100): the extension of 4:2:0, 8 bits follows. */
const Bytes kAvcc = {0x01, 0x64, 0x00, 0x1F, 0xFF, 0xE1, 0x00, 0x0B, 0x67, 0x64,
                     0x00, 0x1F, 0xAC, 0xD9, 0x40, 0x50, 0x05, 0xBB, 0x01, 0x01,
                     0x00, 0x04, 0x68, 0xEB, 0xE3, 0xCB, 0xFD, 0xF8, 0xF8, 0x00};

/* --- H.265 fixtures ---
 * VPS with emulation prevention (unescaped: 21 bytes, Main, level 3.1). */
const Bytes kVps = {0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00,
                    0x90, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x5D, 0x95, 0x98, 0x09};
// Bytes 6 to 17 of kVps after unescaping. Dropping the three 03 bytes from 01 60 00 00 03 00 90 00
// 00 03 00 00 03 00 5D leaves these 12, the last being the level.
const Bytes kGeneral = {0x01, 0x60, 0x00, 0x00, 0x00, 0x90, 0x00, 0x00, 0x00, 0x00, 0x00, 0x5D};
/* 19 bytes, 17 once unescaped: too short for the profile bytes. */
const Bytes kShortVps = {0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF, 0x01, 0x60, 0x00, 0x00,
                         0x03, 0x00, 0x90, 0x00, 0x00, 0x03, 0x00, 0x00, 0x5D};
/* Exactly 18 bytes, nothing escaped; level 0x7B. */
const Bytes kVps18 = {0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF, 0x02, 0x20, 0x00,
                      0x00, 0x00, 0x00, 0xB0, 0x00, 0x00, 0x00, 0x00, 0x7B};
const Bytes kSps265 = {0x42, 0x01, 0x01, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00, 0x90, 0x00,
                       0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x5D, 0xA0, 0x02, 0x80, 0x80};
const Bytes kPps265 = {0x44, 0x01, 0xC1, 0x72, 0xB4, 0x62, 0x40};
const Bytes kPps265b = {0x44, 0x01, 0xC0, 0xF3, 0xC0};
// The H.265 NAL type is bits 1 to 6 of the first byte, so 0x26 >> 1 gives 19. The second header
// byte is 01 in all these units.
const Bytes kIdrWRadl = {0x26, 0x01, 0xAF, 0x1D, 0x80}; /* type 19 */
const Bytes kIdrNLp = {0x28, 0x01, 0xAF, 0x1D};         /* type 20 */
const Bytes kTrailR = {0x02, 0x01, 0xD0, 0x28};         /* type 1 */
const Bytes kCra = {0x2A, 0x01, 0xAF, 0x0C};            /* type 21 */
const Bytes kBla = {0x20, 0x01, 0xAF, 0x0C};            /* type 16 */
const Bytes kRasl = {0x10, 0x01, 0xAF, 0x0C};           /* type 8 */
const Bytes kPrefixSei = {0x4E, 0x01, 0x05, 0x04, 0x11, 0x80};

/* The hvcC of VPS, SPS and PPS above, written out up to the SPS array. */
const Bytes kHvccHead = {0x01, 0x01, 0x60, 0x00, 0x00, 0x00, 0x90, 0x00, 0x00, 0x00,
                         0x00, 0x00, 0x5D, 0xF0, 0x00, 0xFC, 0xFD, 0xF8, 0xF8, 0x00,
                         0x00, 0x0F, 0x03, 0x20, 0x00, 0x01, 0x00, 0x18};

// One stream and what the parser must return for it. Rows that expect no record also expect offset
// and level to be 0.
struct H26xRow {
  const char *name;
  bool is_h264;
  Bytes input;
  Bytes record; /* empty: NULL expected */
  // Four bytes before the first slice's NAL header, whatever the start code length. With 4-byte
  // codes that is the start code itself: 4 + 11 + 4 + 4 = 23. With 3-byte codes the header is at
  // 24, so 20 is expected, the last byte of the PPS.
  guint32 offset;
  // The last profile byte: level_idc for H.264, the twelfth general byte for H.265, both read
  // after unescaping.
  guint32 level;
};

// Four header and profile bytes plus filler make 65535 bytes, the most a 16-bit length can hold.
// The next fixture is one byte longer.
const Bytes kLongSps = cat({{0x67, 0x64, 0x00, 0x28}, Bytes(65535 - 4, 0xAA)});
const Bytes kTooLongSps = cat({kLongSps, {0xAA}});

// The rows are built from the fixtures above at start-up, and objects in one source file are
// initialised in the order they are defined. A fixture moved below this table would still be empty
// when copied into it.
const H26xRow kH26xRows[] = {
    {"H264FourByteStartCodes", true, annexb({kSps, kPps, kIdr}), kAvcc, 23, 0x1F},
    {"H264ThreeByteStartCodes", true, annexb({kSps, kPps, kIdr}, 3), kAvcc, 20, 0x1F},
    {"H264AudAndSeiAroundSets", true, annexb({kAud, kSps, kSei, kPps, kSei, kIdr}), kAvcc,
     guint32(annexb({kAud, kSps, kSei, kPps, kSei}).size()), 0x1F},
    {"H264TwoPps", true, annexb({kSps, kPps, kPps2, kIdr}), avcc(kProfile, {kSps}, {kPps, kPps2}),
     31, 0x1F},
    {"H264NonIdrSlice", true, annexb({kSps, kPps, kNonIdr}), kAvcc, 23, 0x1F},
    {"H264NothingAfterSliceRead", true, annexb({kSps, kPps, kIdr, kPps2}), kAvcc, 23, 0x1F},
    {"H264RefIdcBitsIgnored", true, annexb({{0x27, 0x64, 0x00, 0x1F}, {0x28, 0xEB}, {0x25, 0x88}}),
     avcc(kProfile, {{0x27, 0x64, 0x00, 0x1F}}, {{0x28, 0xEB}}), 14, 0x1F},
    {"H264EscapedSps", true, annexb({kEscapedSps, kPps, kIdr}),
     avcc({0x00, 0x00, 0x1E}, {kEscapedSps}, {kPps}), 19, 0x1E},
    {"H264SpsShortAfterUnescaping", true, annexb({{0x67, 0x00, 0x00, 0x03}, kPps, kIdr}), {}, 0, 0},
    /* One zero more than a 4-byte start code stays with the SPS. */
    {"H264ExtraZeroBeforeStartCode", true, cat({annexb({kSps}), {0x00}, annexb({kPps, kIdr})}),
     avcc(kProfile, {cat({kSps, {0x00}})}, {kPps}), 24, 0x1F},
    {"H264NoSlice", true, annexb({kSps, kPps}), {}, 0, 0},
    {"H264NoPps", true, annexb({kSps, kIdr}), {}, 0, 0},
    {"H264NoSps", true, annexb({kPps, kIdr}), {}, 0, 0},
    {"H264StartCodeWithoutHeaderAtEnd",
     true,
     cat({annexb({kSps, kPps}), {0x00, 0x00, 0x01}}),
     {},
     0,
     0},
    {"Size1", true, {0x00}, {}, 0, 0},
    {"Size2", true, {0x00, 0x00}, {}, 0, 0},
    {"Size3StartCodeOnly", true, {0x00, 0x00, 0x01}, {}, 0, 0},
    /* AA AA ... reads as 4:2:0 (ue 010), luma 8 bits (ue 1), chroma 9 (ue 010). */
    {"H264LongestSps", true, annexb({kLongSps, kPps, kIdr}),
     avcc({0x64, 0x00, 0x28}, {kLongSps}, {kPps}, {0xFD, 0xF8, 0xF9, 0x00}),
     guint32(4 + kLongSps.size() + 8), 0x28},
    {"H264SpsLongerThanALength", true, annexb({kTooLongSps, kPps, kIdr}), {}, 0, 0},
    {"H264StreamReadAsH265", false, annexb({kSps, kPps, kIdr}), {}, 0, 0},

    {"H265VpsSpsPps", false, annexb({kVps, kSps265, kPps265, kIdrWRadl}),
     hvcc(kGeneral, {kVps}, {kSps265}, {kPps265}), guint32(annexb({kVps, kSps265, kPps265}).size()),
     0x5D},
    {"H265ThreeByteStartCodes", false, annexb({kVps, kSps265, kPps265, kIdrNLp}, 3),
     hvcc(kGeneral, {kVps}, {kSps265}, {kPps265}),
     guint32(annexb({kVps, kSps265, kPps265}, 3).size() - 1), 0x5D},
    {"H265TrailRSlice", false, annexb({kVps, kSps265, kPps265, kTrailR}),
     hvcc(kGeneral, {kVps}, {kSps265}, {kPps265}), guint32(annexb({kVps, kSps265, kPps265}).size()),
     0x5D},
    {"H265TwoPps", false, annexb({kVps, kSps265, kPps265, kPps265b, kIdrWRadl}),
     hvcc(kGeneral, {kVps}, {kSps265}, {kPps265, kPps265b}),
     guint32(annexb({kVps, kSps265, kPps265, kPps265b}).size()), 0x5D},
    {"H265PrefixSeiBetweenSets", false,
     annexb({kPrefixSei, kVps, kPrefixSei, kSps265, kPps265, kIdrWRadl}),
     hvcc(kGeneral, {kVps}, {kSps265}, {kPps265}),
     guint32(annexb({kPrefixSei, kVps, kPrefixSei, kSps265, kPps265}).size()), 0x5D},
    /* Every intra random access point (BLA 16-18, IDR, CRA 21) is a first
     * slice. */
    {"H265CraSlice", false, annexb({kVps, kSps265, kPps265, kCra, kTrailR}),
     hvcc(kGeneral, {kVps}, {kSps265}, {kPps265}), guint32(annexb({kVps, kSps265, kPps265}).size()),
     0x5D},
    {"H265BlaSlice", false, annexb({kVps, kSps265, kPps265, kBla}),
     hvcc(kGeneral, {kVps}, {kSps265}, {kPps265}), guint32(annexb({kVps, kSps265, kPps265}).size()),
     0x5D},
    {"H265OtherSliceIsNoStop", false, annexb({kVps, kSps265, kPps265, kRasl}), {}, 0, 0},
    {"H265ShortVps", false, annexb({kShortVps, kSps265, kPps265, kIdrWRadl}), {}, 0, 0},
    {"H265Vps18Bytes", false, annexb({kVps18, kSps265, kPps265, kIdrWRadl}),
     hvcc({0x02, 0x20, 0x00, 0x00, 0x00, 0x00, 0xB0, 0x00, 0x00, 0x00, 0x00, 0x7B}, {kVps18},
          {kSps265}, {kPps265}),
     guint32(annexb({kVps18, kSps265, kPps265}).size()), 0x7B},
    {"H265NoVps", false, annexb({kSps265, kPps265, kIdrWRadl}), {}, 0, 0},
    {"H265NoSps", false, annexb({kVps, kPps265, kIdrWRadl}), {}, 0, 0},
};

class H26xRecordTest : public ::testing::TestWithParam<H26xRow> {};

TEST_P(H26xRecordTest, BuildsRecord) {
  const H26xRow &row = GetParam();
  // Filler values that no row expects, so a failing parse has to store the zeros itself to pass.
  guint32 offset = 0xDEADBEEF, level = 0xDEADBEEF;
  g_autoptr(GstBuffer) record =
      codec_data_parse_h26x(row.input.data(), row.input.size(), row.is_h264, &offset, &level);
  if (row.record.empty()) {
    EXPECT_EQ(record, nullptr);
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(level, 0u);
    return;
  }
  // Stops here on NULL, because buffer_bytes() needs a real buffer.
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(buffer_bytes(record), row.record);
  EXPECT_EQ(offset, row.offset);
  EXPECT_EQ(level, row.level);
}

// row_name() turns the name field into the test's suffix, so names within a table must be unique.
INSTANTIATE_TEST_SUITE_P(Headers, H26xRecordTest, ::testing::ValuesIn(kH26xRows),
                         row_name<H26xRow>);

/* More than 8 parameter sets of one kind: the first 8 are kept, the record
 * stays consistent (count, lengths and size agree) and nothing overflows. */
struct OverflowRow {
  const char *name;
  bool is_h264;
  Bytes input;
  Bytes record;
};

// Nine is the smallest count that goes past the limit of eight.
const Units kNineSps = copies(kSps, 9);
const Units kNinePps = copies(kPps, 9);
const Units kNineVps = copies(kVps, 9);
const Units kNineSps265 = copies(kSps265, 9);

// annexb() takes an initializer list, which cannot be made from a vector at run time, so the units
// are wrapped one by one. They all get 4-byte start codes, which the offset check in
// KeepsFirstEight counts on.
Bytes annexb_units(const std::vector<Units> &groups) {
  Bytes out;
  for (const Units &g : groups)
    for (const Bytes &u : g) out = cat({out, annexb({u})});
  return out;
}

// Every input must end with its slice, since the expected offset is worked out backwards from the
// end.
const OverflowRow kOverflowRows[] = {
    {"NineSps", true, annexb_units({kNineSps, {kPps, kIdr}}),
     avcc(kProfile, first(kNineSps, 8), {kPps})},
    {"NinePps", true, annexb_units({{kSps}, kNinePps, {kIdr}}),
     avcc(kProfile, {kSps}, first(kNinePps, 8))},
    {"TwentySps", true, annexb_units({copies(kSps, 20), {kPps, kIdr}}),
     avcc(kProfile, first(copies(kSps, 20), 8), {kPps})},
    {"NineVps", false, annexb_units({kNineVps, {kSps265, kPps265, kIdrWRadl}}),
     hvcc(kGeneral, first(kNineVps, 8), {kSps265}, {kPps265})},
    {"NineSpsH265", false, annexb_units({{kVps}, kNineSps265, {kPps265, kIdrWRadl}}),
     hvcc(kGeneral, {kVps}, first(kNineSps265, 8), {kPps265})},
};

class ParameterSetOverflowTest : public ::testing::TestWithParam<OverflowRow> {};

TEST_P(ParameterSetOverflowTest, KeepsFirstEight) {
  const OverflowRow &row = GetParam();
  guint32 offset = 0, level = 0;
  g_autoptr(GstBuffer) record =
      codec_data_parse_h26x(row.input.data(), row.input.size(), row.is_h264, &offset, &level);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(buffer_bytes(record), row.record);
  /* The slice is still found behind the units left out. */
  const Bytes &slice = row.is_h264 ? kIdr : kIdrWRadl;
  // For NineSps the input is 9 * 15 + 8 + 10 = 153 bytes; less the 6-byte slice and its 4-byte
  // start code, that leaves 143.
  EXPECT_EQ(offset, row.input.size() - slice.size() - 4);
}

INSTANTIATE_TEST_SUITE_P(Headers, ParameterSetOverflowTest, ::testing::ValuesIn(kOverflowRows),
                         row_name<OverflowRow>);

/* The hvcC layout up to the SPS array, written out rather than rebuilt. */
TEST(H26xRecord, HvccLayout) {
  const Bytes input = annexb({kVps, kSps265, kPps265, kIdrWRadl});
  guint32 offset = 0, level = 0;
  g_autoptr(GstBuffer) record =
      codec_data_parse_h26x(input.data(), input.size(), FALSE, &offset, &level);
  ASSERT_NE(record, nullptr);
  const Bytes bytes = buffer_bytes(record);
  // 32 is the 23-byte fixed part plus three 3-byte array headers, and 6 is three 2-byte unit
  // lengths. With units of 24, 22 and 7 bytes the record has 91. The assertion also keeps the
  // ranges below inside the buffer.
  ASSERT_EQ(bytes.size(), 32 + 6 + kVps.size() + kSps265.size() + kPps265.size());
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + kHvccHead.size()), kHvccHead);
  // The VPS must appear with its 03 bytes still in place; unescaping serves only to read the
  // profile bytes.
  EXPECT_EQ(Bytes(bytes.begin() + kHvccHead.size(), bytes.begin() + kHvccHead.size() + kVps.size()),
            kVps);
}

// The level pointer is optional, whereas a NULL offset is a precondition failure, as the
// NullOffset row shows.
TEST(H26xRecord, LevelMayBeOmitted) {
  const Bytes input = annexb({kSps, kPps, kIdr});
  guint32 offset = 0;
  g_autoptr(GstBuffer) record =
      codec_data_parse_h26x(input.data(), input.size(), TRUE, &offset, NULL);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(buffer_bytes(record), kAvcc);
  EXPECT_EQ(offset, 23u);
}

/* The record is read where it lies: the parser never reads the bytes after
 * the first slice's header byte, so a slice cut short there still works. */
TEST(H26xRecord, StopsAtSliceHeaderByte) {
  Bytes input = annexb({kSps, kPps, {0x65}});
  guint32 offset = 0, level = 0;
  g_autoptr(GstBuffer) record =
      codec_data_parse_h26x(input.data(), input.size(), TRUE, &offset, &level);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(buffer_bytes(record), kAvcc);
}

struct PreconditionRow {
  const char *name;
  bool null_data;
  gsize size;
  bool null_offset;
  const char *message;
};

// These are the texts GLib's g_return_val_if_fail() logs, made of the function name and the
// checked expression. Renaming the function or a parameter in the parser means changing them here
// too. Each row breaks one condition only, so that a single message is expected.
const PreconditionRow kPreconditionRows[] = {
    {"NullData", true, 10, false, "codec_data_parse_h26x: assertion 'data != NULL' failed"},
    {"ZeroSize", false, 0, false, "codec_data_parse_h26x: assertion 'size != 0' failed"},
    {"NullOffset", false, 10, true,
     "codec_data_parse_h26x: assertion 'codec_data_offset != NULL' failed"},
};

class H26xPreconditionTest : public ::testing::TestWithParam<PreconditionRow> {};

TEST_P(H26xPreconditionTest, FailsWithoutTouchingOutputs) {
  const PreconditionRow &row = GetParam();
  const Bytes input = annexb({kSps, kPps, kIdr});
  // Arbitrary values that must survive the call. A rejected argument leaves the outputs alone,
  // unlike a stream without a usable record, which sets them to 0.
  guint32 offset = 77, level = 88;
  // Must be in place before the call, as criticals are otherwise fatal in the test environment.
  CriticalCatcher criticals;
  GstBuffer *record = codec_data_parse_h26x(row.null_data ? NULL : input.data(), row.size, TRUE,
                                            row.null_offset ? NULL : &offset, &level);
  EXPECT_EQ(record, nullptr);
  // Comparing the whole list also fails the test if a second critical is logged.
  EXPECT_EQ(criticals.messages(), std::vector<std::string>{row.message});
  EXPECT_EQ(offset, 77u);
  EXPECT_EQ(level, 88u);
}

INSTANTIATE_TEST_SUITE_P(Arguments, H26xPreconditionTest, ::testing::ValuesIn(kPreconditionRows),
                         row_name<PreconditionRow>);

struct UnescapeRow {
  const char *name;
  Bytes input;
  Bytes output;
};

// A 03 goes only when two zeros stand right before it, and the count of zeros starts afresh after
// a removal. In 00 00 03 00 00 03 both 03 bytes go and four zeros stay; in 00 00 03 03 the second
// 03 is data and stays.
const UnescapeRow kUnescapeRows[] = {
    {"OneEscape", {0x00, 0x00, 0x03, 0x01}, {0x00, 0x00, 0x01}},
    {"ThirdZeroKept", {0x00, 0x00, 0x00, 0x03, 0x01}, {0x00, 0x00, 0x00, 0x01}},
    {"TwoEscapesInARow", {0x00, 0x00, 0x03, 0x00, 0x00, 0x03}, {0x00, 0x00, 0x00, 0x00}},
    {"EscapedThree", {0x00, 0x00, 0x03, 0x03}, {0x00, 0x00, 0x03}},
    {"EscapeAlone", {0x00, 0x00, 0x03}, {0x00, 0x00}},
    {"NothingEscaped", {0x67, 0x00, 0x01, 0x03, 0x00, 0x00}, {0x67, 0x00, 0x01, 0x03, 0x00, 0x00}},
    {"ZerosAtEnd", {0x11, 0x00, 0x00}, {0x11, 0x00, 0x00}},
    {"EscapesApart",
     {0x00, 0x00, 0x03, 0x80, 0x00, 0x00, 0x03, 0x00, 0x01},
     {0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x01}},
};

class UnescapeTest : public ::testing::TestWithParam<UnescapeRow> {};

TEST_P(UnescapeTest, RemovesEmulationPrevention) {
  const UnescapeRow &row = GetParam();
  // The function edits its buffer in place, so it gets a copy and the shared row stays intact.
  Bytes bytes = row.input;
  const gint length = remove_emulation_prevention_bytes(bytes.data(), gint(bytes.size()));
  // A negative length would put the end iterator below before the beginning.
  ASSERT_GE(length, 0);
  // Only the returned length counts; what is left in the buffer behind it is not checked.
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + length), row.output);
}

INSTANTIATE_TEST_SUITE_P(Runs, UnescapeTest, ::testing::ValuesIn(kUnescapeRows),
                         row_name<UnescapeRow>);

// A length of zero or less must return 0 without writing to the buffer, and with length 0 even a
// NULL pointer is accepted.
TEST(Unescape, NonPositiveLengthIsEmpty) {
  guint8 byte = 0x03;
  EXPECT_EQ(remove_emulation_prevention_bytes(&byte, 0), 0);
  EXPECT_EQ(remove_emulation_prevention_bytes(&byte, -5), 0);
  EXPECT_EQ(remove_emulation_prevention_bytes(NULL, 0), 0);
  EXPECT_EQ(byte, 0x03);
}

} /* namespace */
