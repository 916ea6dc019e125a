/* av1C records and the AV1 caps fields, from libaom output and from
 * hand-built sequence headers. */
#include <gtest/gtest.h>

#include <algorithm>

#include "av1-fixtures.h"
#include "codecdata.h"
#include "parsers-test-util.h"

namespace {

/* A frame OBU (type 6, with size field) of a few opaque bytes. */
const Bytes kFrameObu = {0x32, 0x04, 0x10, 0x00, 0x18, 0x40};

// Copies a byte array into a Bytes so that encoder output and hand-built input share one row type.
// The macro below takes the length from sizeof, so its argument has to be the array itself, not a
// pointer to it.
Bytes fixture(const guint8 *data, gsize size) { return Bytes(data, data + size); }
#define FIXTURE(a) fixture(a, sizeof(a))

struct Av1Caps {
  const char *profile; /* NULL: no caps field expected at all */
  const char *level;
  const char *tier;
  guint bit_depth;
};

struct Av1Row {
  const char *name;
  Bytes input;
  // The hand-built default header takes 77 bits, 78 with the trailing one bit, so 10 payload bytes
  // plus header and size byte make 12. The twelve-bit flag and both subsampling bits bring it to
  // 81 bits, the display delay to 83: 11 payload bytes, so those rows expect 13.
  gsize obu_size; /* sequence header OBU bytes expected in the record */
  // Byte 1 holds the profile above the five level bits: 0x48 is profile 2, level index 8. Byte 2
  // starts with the tier bit, then high bit depth, twelve bit, monochrome, the two subsampling
  // flags and the chroma position: 0x6C is 4:2:0 at 12 bits, 0x8C is 8-bit 4:2:0 in the high tier.
  Bytes header;   /* record bytes 0 to 3 */
  Av1Caps caps;
};

Bytes tu(const SequenceHeaderFields &f) { return temporal_unit({sequence_header_obu(f)}); }
// Starts from the defaults of SequenceHeaderFields and overrides just the named ones, so a row
// lists only what sets it apart. The names are the strings compared below, not the member names:
// "delay" with 3 stores 3 in initial_display_delay_minus_1, a delay of four frames. A name without
// a match changes nothing.
SequenceHeaderFields fields(std::initializer_list<std::pair<const char *, gint>> set) {
  SequenceHeaderFields f;
  for (const auto &[name, value] : set) {
    const std::string n = name;
    if (n == "profile") f.profile = guint(value);
    if (n == "level") f.level_idx = guint(value);
    if (n == "tier") f.tier = guint(value);
    if (n == "high_bitdepth") f.high_bitdepth = value;
    if (n == "twelve_bit") f.twelve_bit = value;
    if (n == "mono") f.mono_chrome = value;
    if (n == "csp") f.chroma_sample_position = guint(value);
    if (n == "delay") f.initial_display_delay_minus_1 = value;
  }
  return f;
}

/* clang-format off */
const Av1Row kAv1Rows[] = {
    /* Real encoder output: level 2.0, 4:2:0 unless noted. */
    {"AomProfile0_8bit", FIXTURE(kAomProfile0_8bit), kAomSequenceHeaderSize, {0x81, 0x00, 0x0C, 0x00},
     {"main", "2.0", "main", 8}},
    {"AomProfile0_10bit", FIXTURE(kAomProfile0_10bit), kAomSequenceHeaderSize,
     {0x81, 0x00, 0x4C, 0x00}, {"main", "2.0", "main", 10}},
    {"AomProfile1_8bit444", FIXTURE(kAomProfile1_8bit), kAomSequenceHeaderSize,
     {0x81, 0x20, 0x00, 0x00}, {"high", "2.0", "main", 8}},
    {"AomProfile2_12bit", FIXTURE(kAomProfile2_12bit), kAomSequenceHeaderSize,
     {0x81, 0x40, 0x6C, 0x00}, {"professional", "2.0", "main", 12}},
    /* Hand-built: level 4.0 (index 8) unless noted. */
    {"Profile0Level40", tu(fields({})), 12, {0x81, 0x08, 0x0C, 0x00}, {"main", "4.0", "main", 8}},
    {"Profile0_10bit", tu(fields({{"high_bitdepth", 1}})), 12, {0x81, 0x08, 0x4C, 0x00},
     {"main", "4.0", "main", 10}},
    {"Profile0Mono", tu(fields({{"mono", 1}})), 12, {0x81, 0x08, 0x1C, 0x00},
     {"main", "4.0", "main", 8}},
    {"Profile0ColocatedChroma", tu(fields({{"csp", 2}})), 12, {0x81, 0x08, 0x0E, 0x00},
     {"main", "4.0", "main", 8}},
    {"Profile1_8bit", tu(fields({{"profile", 1}})), 12, {0x81, 0x28, 0x00, 0x00},
     {"high", "4.0", "main", 8}},
    {"Profile1_10bit", tu(fields({{"profile", 1}, {"high_bitdepth", 1}})), 12,
     {0x81, 0x28, 0x40, 0x00}, {"high", "4.0", "main", 10}},
    {"Profile2_8bit422", tu(fields({{"profile", 2}})), 12, {0x81, 0x48, 0x08, 0x00},
     {"professional", "4.0", "main", 8}},
    {"Profile2_10bit422", tu(fields({{"profile", 2}, {"high_bitdepth", 1}})), 12,
     {0x81, 0x48, 0x48, 0x00}, {"professional", "4.0", "main", 10}},
    {"Profile2_12bit", tu(fields({{"profile", 2}, {"high_bitdepth", 1}, {"twelve_bit", 1}})), 13,
     {0x81, 0x48, 0x6C, 0x00}, {"professional", "4.0", "main", 12}},
    {"HighTier", tu(fields({{"level", 9}, {"tier", 1}})), 12, {0x81, 0x09, 0x8C, 0x00},
     {"main", "4.1", "high", 8}},
    /* The display delay counts frames, the record's presentation delay
     * samples: it is left absent. */
    {"InitialDisplayDelay4", tu(fields({{"delay", 3}})), 13, {0x81, 0x08, 0x0C, 0x00},
     {"main", "4.0", "main", 8}},
    {"InitialDisplayDelay10", tu(fields({{"delay", 9}})), 13, {0x81, 0x08, 0x0C, 0x00},
     {"main", "4.0", "main", 8}},
    {"Level63", tu(fields({{"level", 19}})), 12, {0x81, 0x13, 0x0C, 0x00}, {"main", "6.3", "main", 8}},
    /* Level index 31 (no level constraint) has no name: the record only. */
    {"LevelMaxParameters", tu(fields({{"level", 31}})), 12, {0x81, 0x1F, 0x0C, 0x00}, {}},
    {"TrailingFrameObuNotCopied", temporal_unit({sequence_header_obu(fields({})), kFrameObu}), 12,
     {0x81, 0x08, 0x0C, 0x00}, {"main", "4.0", "main", 8}},
    {"FirstTwoBytesNotExamined", cat({{0xFF, 0xA5}, sequence_header_obu(fields({}))}), 12,
     {0x81, 0x08, 0x0C, 0x00}, {"main", "4.0", "main", 8}},
};
/* clang-format on */

class Av1RecordTest : public ::testing::TestWithParam<Av1Row> {};

TEST_P(Av1RecordTest, BuildsRecordAndCaps) {
  const Av1Row &row = GetParam();
  g_autoptr(GstCaps) caps = gst_caps_new_empty_simple("video/x-av1");
  g_autoptr(GError) error = NULL;
  g_autoptr(GstBuffer) record =
      codec_data_parse_av1(row.input.data(), row.input.size(), caps, &error);
  ASSERT_NE(record, nullptr) << (error ? error->message : "");
  EXPECT_EQ(error, nullptr);

  const Bytes bytes = buffer_bytes(record);
  ASSERT_EQ(bytes.size(), 4 + row.obu_size);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 4), row.header);
  // The OBU follows the four header bytes unchanged, with its own header and size byte, and
  // nothing behind it is copied: TrailingFrameObuNotCopied still expects 12 bytes.
  EXPECT_EQ(Bytes(bytes.begin() + 4, bytes.end()),
            Bytes(row.input.begin() + 2, row.input.begin() + 2 + row.obu_size));

  const GstStructure *s = gst_caps_get_structure(caps, 0);
  // Without a level name, profile, tier and bit depth are expected to be left out too, not just
  // the level.
  if (!row.caps.profile) {
    EXPECT_EQ(gst_structure_n_fields(s), 0);
    return;
  }
  EXPECT_EQ(gst_structure_n_fields(s), 4);
  EXPECT_STREQ(gst_structure_get_string(s, "profile"), row.caps.profile);
  EXPECT_STREQ(gst_structure_get_string(s, "level"), row.caps.level);
  EXPECT_STREQ(gst_structure_get_string(s, "tier"), row.caps.tier);
  guint depth = 0;
  // The lookup succeeds only if the field was stored as an unsigned int, so the type is checked
  // along with the value.
  ASSERT_TRUE(gst_structure_get_uint(s, "bit-depth-luma", &depth));
  EXPECT_EQ(depth, row.caps.bit_depth);
}

INSTANTIATE_TEST_SUITE_P(SequenceHeaders, Av1RecordTest, ::testing::ValuesIn(kAv1Rows),
                         row_name<Av1Row>);

/* Every seq_level_idx the OBU parser accepts: "major.minor" with major =
 * 2 + idx / 4 and minor = idx % 4, and no caps fields for 31 (no level
 * constraint).  The parser accepts at least the levels AV1 defines. */
TEST(Av1Record, LevelNames) {
  // Indexes are collected instead of judged at once, because the parser may turn down reserved
  // ones; the loop at the end then insists on the defined levels only.
  std::vector<guint> accepted;
  for (guint idx = 0; idx < 32; ++idx) {
    SCOPED_TRACE(idx);
    const Bytes input = tu(fields({{"level", gint(idx)}}));
    g_autoptr(GstCaps) caps = gst_caps_new_empty_simple("video/x-av1");
    g_autoptr(GError) error = NULL;
    g_autoptr(GstBuffer) record = codec_data_parse_av1(input.data(), input.size(), caps, &error);
    if (!record) continue;
    accepted.push_back(idx);
    const gchar *level = gst_structure_get_string(gst_caps_get_structure(caps, 0), "level");
    // Index 13 gives 2 + 13 / 4 = 5 and 13 % 4 = 1, so "5.1"; 23 is the last with a name, "7.3".
    // Indexes 24 to 30, if the parser accepts them, must go without a level field just like 31.
    if (idx < 24) {
      g_autofree gchar *name = g_strdup_printf("%u.%u", 2 + idx / 4, idx % 4);
      EXPECT_STREQ(level, name);
    } else {
      EXPECT_EQ(level, nullptr);
    }
  }
  for (guint defined : {0, 1, 4, 5, 8, 9, 12, 13, 14, 15, 16, 17, 18, 19, 31})
    EXPECT_NE(std::find(accepted.begin(), accepted.end(), defined), accepted.end()) << defined;
}

// The inputs fail at different depths. 0x32 >> 3 is OBU type 6 and 0x12 >> 3 type 2, both readable
// but not a sequence header; ObuSizeBeyondInput announces ten payload bytes and brings three; 0x8A
// is a sequence header byte with the top bit set.
struct Av1ErrorRow {
  const char *name;
  Bytes input;
  const char *message; /* exact, or a prefix when prefix is set */
  bool prefix;
};

/* clang-format off */
const Av1ErrorRow kAv1ErrorRows[] = {
    {"FrameObuFirst", temporal_unit({kFrameObu}), "Failed parsing codec data: Unexpected obu type 6.",
     false},
    {"TemporalDelimiterTwice", temporal_unit({{0x12, 0x00}}),
     "Failed parsing codec data: Unexpected obu type 2.", false},
    {"NothingAfterDelimiter", {0x12, 0x00}, "Failed parsing codec data: Identifying obu failed with error.",
     false},
    {"ObuSizeBeyondInput", {0x12, 0x00, 0x0A, 0x0A, 0x00, 0x00, 0x00},
     "Failed parsing codec data: Identifying obu failed with error.", false},
    {"ForbiddenBitSet", {0x12, 0x00, 0x8A, 0x01, 0x00},
     "Failed parsing codec data: Identifying obu failed with error.", false},
    {"TruncatedSequenceHeader", {0x12, 0x00, 0x0A, 0x02, 0x00, 0x00},
     "Failed parsing codec data: Parsing obu sequence header failed with error: ", true},
};
/* clang-format on */

class Av1ErrorTest : public ::testing::TestWithParam<Av1ErrorRow> {};

TEST_P(Av1ErrorTest, FailsWithMessageAndLeavesCaps) {
  const Av1ErrorRow &row = GetParam();
  // The caps carry a field beforehand, so the comparison of the whole text at the end notices both
  // an added field and a lost one.
  g_autoptr(GstCaps) caps = gst_caps_from_string("video/x-av1, stream-format=obu-stream");
  g_autoptr(GError) error = NULL;
  g_autoptr(GstBuffer) record =
      codec_data_parse_av1(row.input.data(), row.input.size(), caps, &error);
  EXPECT_EQ(record, nullptr);
  ASSERT_NE(error, nullptr);
  // The first check pins the domain's string, the second ties the macro to the same quark.
  EXPECT_EQ(error->domain, g_quark_from_string("g-codecdata-error-quark"));
  EXPECT_EQ(error->domain, CODEC_DATA_ERROR);
  EXPECT_EQ(error->code, 0);
  if (row.prefix) {
    EXPECT_TRUE(g_str_has_prefix(error->message, row.message)) << error->message;
    /* The parser's result code follows, and it is not success. */
    EXPECT_STRNE(error->message + strlen(row.message), "0");
  } else {
    EXPECT_STREQ(error->message, row.message);
  }
  g_autofree gchar *text = gst_caps_to_string(caps);
  EXPECT_STREQ(text, "video/x-av1, stream-format=(string)obu-stream");
}

INSTANTIATE_TEST_SUITE_P(BadInput, Av1ErrorTest, ::testing::ValuesIn(kAv1ErrorRows),
                         row_name<Av1ErrorRow>);

/* Argument checks: a critical naming the condition, NULL, error and caps
 * untouched. */
struct Av1PreconditionRow {
  const char *name;
  bool null_data;
  // Passed as it stands, whatever the input holds; 14 is the real length of the input, 2 delimiter
  // bytes plus a 12-byte OBU.
  gsize size;
  bool null_caps;
  bool error_set;
  const char *condition;
};

// Each row breaks a single condition and satisfies the others, since the test expects exactly one
// critical and compares its text.
const Av1PreconditionRow kAv1PreconditionRows[] = {
    {"NullData", true, 14, false, false, "data != NULL"},
    {"ZeroSize", false, 0, false, false, "size != 0"},
    {"NullCaps", false, 14, true, false, "caps != NULL"},
    {"ErrorAlreadySet", false, 14, false, true, "*error == NULL"},
    {"Size1", false, 1, false, false, "size >= OBU_SEQUENCE_HEADER_OFFSET"},
};

class Av1PreconditionTest : public ::testing::TestWithParam<Av1PreconditionRow> {};

TEST_P(Av1PreconditionTest, CriticalAndNull) {
  const Av1PreconditionRow &row = GetParam();
  const Bytes input = tu(fields({}));
  g_autoptr(GstCaps) caps = gst_caps_new_empty_simple("video/x-av1");
  g_autoptr(GError) error =
      row.error_set ? g_error_new_literal(G_FILE_ERROR, G_FILE_ERROR_NOENT, "earlier") : NULL;
  // Comparing the pointer covers both cases: NULL must stay NULL, and the earlier error must be
  // neither replaced nor cleared.
  GError *const before = error;
  GstBuffer *record;
  CriticalCatcher criticals;
  record = codec_data_parse_av1(row.null_data ? NULL : input.data(), row.size,
                                row.null_caps ? NULL : caps, &error);
  EXPECT_EQ(record, nullptr);
  // GLib's argument checks put the function name and the condition's source text in the message,
  // so renaming an argument or rewording a check changes what is expected here.
  const std::string expected =
      std::string("codec_data_parse_av1: assertion '") + row.condition + "' failed";
  EXPECT_EQ(criticals.messages(), std::vector<std::string>{expected});
  EXPECT_EQ(error, before);
  // The caps object exists in the NullCaps row as well, where only the argument is NULL, so this
  // lookup works for each row.
  EXPECT_EQ(gst_structure_n_fields(gst_caps_get_structure(caps, 0)), 0);
}

INSTANTIATE_TEST_SUITE_P(Arguments, Av1PreconditionTest, ::testing::ValuesIn(kAv1PreconditionRows),
                         row_name<Av1PreconditionRow>);

/* A NULL error location is accepted, as everywhere in GLib: the failure is
 * reported by the result alone, and success works as usual. */
TEST(Av1Record, NullErrorLocation) {
  g_autoptr(GstCaps) caps = gst_caps_new_empty_simple("video/x-av1");
  const Bytes bad = temporal_unit({kFrameObu});
  CriticalCatcher criticals;
  EXPECT_EQ(codec_data_parse_av1(bad.data(), bad.size(), caps, NULL), nullptr);
  const Bytes good = tu(fields({}));
  g_autoptr(GstBuffer) record = codec_data_parse_av1(good.data(), good.size(), caps, NULL);
  EXPECT_NE(record, nullptr);
  EXPECT_TRUE(criticals.messages().empty());
}

// Quark numbers are handed out at run time, so the string is the part that can be pinned.
TEST(Av1Record, ErrorQuark) {
  EXPECT_STREQ(g_quark_to_string(codec_data_error_quark()), "g-codecdata-error-quark");
}

} /* namespace */
