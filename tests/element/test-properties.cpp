/* The 37 properties: their param specs and enum types, and what each set
 * sends to the library, seen in the map the camera recorded when the next
 * stream was created.  JPEG streams are used for the map, since JPEG takes
 * the rate-control keys exactly as the properties wrote them. */
#include <string.h>

#include "element-test.h"

namespace {

/* ---- Param specs ------------------------------------------------------------ */

struct SpecCase {
  // Looked up with g_object_class_find_property and also used as the trace label, so a failure
  // names the property it belongs to.
  const char *name;
  const char *type; /* GType name */
  // Checked against G_PARAM_WRITABLE. It is false for "validated-resolution", which the element
  // computes and a caller can only read.
  bool writable;    /* all are readable */
  // Compared as text with what range_of returns, so a fraction is written "num/den" and a boolean,
  // string or enum has "" here and in max.
  const char *min;  /* "" when the type has no range */
  const char *max;
  // An enum default is the nick, not the value name: "bitrate-mode" reads "variable bitrate"
  // although "vbr" is accepted when setting it. An unset string reads "NULL".
  const char *default_value; /* as SourceHarness::get prints it */
  const char *nick;
  const char *blurb;
};

// INT_MAX, also used as the upper bound of some guint properties such as "channel" and "rotation":
// their range is narrower than their type, and the test holds them to that.
constexpr const char *kMaxInt = "2147483647";
// UINT_MAX, the full range of a guint. The bitrates in kbit/s accept it although such a value no
// longer fits 32 bits once multiplied by 1000; the conversion cases below pin what is sent then.
constexpr const char *kMaxUint = "4294967295";

// A row and the entry of spec_ids at the same index describe one property, so a new property needs
// a row here, its id at the same position there and a new count in the assertion below it.
const SpecCase specs[] = {
    {"channel", "guint", true, "0", kMaxInt, "1", "channel", "Video channel to stream from"},
    {"color", "gboolean", true, "", "", "true", "image color", "Enable video stream color"},
    {"compression", "guint", true, "0", "100", "30", "compression", "compression"},
    {"keyframe-interval", "guint", true, "1", kMaxInt, "30", "Keyframe interval",
     "The interval of the key frames"},
    {"overlays", "gchararray", true, "", "", "all", "Stream overlays",
     "Determines which overlays will be included"},
    {"h264-profile", "GstKelmSrcH264Profile", true, "", "", "main", "H264 profile", "H264 profile"},
    {"is-shared-stream", "gboolean", true, "", "", "true", "is-shared-stream",
     "Enable sharing of a stream. Stream sharing allows efficient usage of a device resource, "
     "while disabling it enables dynamic updates of a stream using the event "
     "UpdateStreamSettings."},
    {"layers", "gboolean", true, "", "", "false", "Layers",
     "Enable layers in video streams (only affects video/x-av1)"},
    {"mirror", "gboolean", true, "", "", "false", "image mirror", "Enable video stream mirror"},
    {"monolith-timestamp-mode", "gboolean", true, "", "", "false", "monolith-timestamp-mode",
     "The mode to be used in monolith. In this mode, buffers' timestamps use the system's "
     "monotonic time"},
    {"rotation", "guint", true, "0", kMaxInt, "0", "image rotation", "Rotate video stream"},
    {"streampalette", "gchararray", true, "", "", "unknown", "stream palette", "Stream palette"},
    {"bitrate-mode", "GstKelmSrcBitrateMode", true, "", "", "variable bitrate", "bitrate mode",
     "Bitrate mode. Note: If other bitrate properties are set, this property must also be "
     "set."},
    {"bitrate-max", "guint", true, "0", kMaxUint, "0", "bitrate max", "Maximum Bitrate in kbits/s"},
    {"bitrate-priority", "GstKelmSrcBitratePriority", true, "", "", "nothing", "bitrate priority",
     "Bitrate priority"},
    {"abr-bitrate", "guint", true, "0", kMaxUint, "0", "average bitrate",
     "Long term average bitrate in kbits/s"},
    {"abr-max-bitrate", "guint", true, "0", kMaxUint, "0", "average bitrate limit",
     "Average bitrate short term limit in kbits/s"},
    {"abr-retention-time", "guint", true, "1", "3652", "7", "average bitrate ratention time",
     "The number of days that the average bit rate is calculated over, corresponding to the "
     "desired retention time in days."},
    {"t-strength", "GstKelmSrcTStrength", true, "", "", "off", "TrimFlow strength",
     "TrimFlow strength"},
    {"t-fps-mode", "GstKelmSrcTFpsMode", true, "", "", "fixed", "TrimFlow FPS mode",
     "TrimFlow FPS mode"},
    {"t-gdr", "GstKelmSrcTGdr", true, "", "", "auto", "T gradual decode refresh",
     "GDR strategy used."},
    {"t-gop-mode", "GstKelmSrcTGopMode", true, "", "", "fixed", "TrimFlow GOP mode",
     "TrimFlow GOP mode"},
    {"t-max-gop-length", "guint", true, "1", "1200", "300", "TrimFlow max GOP length",
     "TrimFlow max GOP length"},
    {"t-min-fps", "GstFraction", true, "0/2147483647", "2147483647/1", "0/1",
     "TrimFlow minimum FPS", "TrimFlow minimum FPS when dynamic FPS is enabled"},
    {"t-chroma-qp-mode", "GstKelmSrcTChromaQPMode", true, "", "", "off", "TrimFlow Chroma QP Mode",
     "TrimFlow Chroma QP Mode"},
    {"t-profile", "GstKelmSrcTProfile", true, "", "", "classic", "TrimFlow Profile",
     "Optimizations for different video scenarios"},
    {"t-profile-level", "gint", true, "0", kMaxInt, "0", "T profile level", "Profile level used."},
    {"frame-skip-mode", "GstKelmSrcFrameSkipMode", true, "", "", "drop", "Frame Skip Mode",
     "Used to control what action to take when a frame should be skipped"},
    {"crop-pos-x", "guint", true, "0", kMaxUint, "0", "Crop horizontal position",
     "Horizontal position of the cropped window"},
    {"crop-pos-y", "guint", true, "0", kMaxUint, "0", "Crop vertical position",
     "Vertical position of the cropped window"},
    {"crop-height", "guint", true, "0", kMaxUint, "0", "Crop height",
     "Height of the cropped window"},
    {"crop-width", "guint", true, "0", kMaxUint, "0", "Crop width", "Width of the cropped window"},
    {"square-pixel", "gboolean", true, "", "", "false", "square pixel", "Enable square pixel"},
    {"jpeg-snapshot", "gboolean", true, "", "", "false", "JPEG-Snapshot",
     "Produces a single jpeg image"},
    {"signed-video", "gboolean", true, "", "", "false", "Signed video", "Enable signed video"},
    {"resolution", "gchararray", true, "", "", "NULL", "Resolution",
     "Resolution to be requested from kelm"},
    {"validated-resolution", "gchararray", false, "", "", "NULL", "Validated resolution",
     "Kelm validated resolution"},
    {"buffer-count", "guint", true, "1", "64", "4", "Camera buffers",
     "Buffers the camera has per stream, used when the library does not report it: a frame "
     "that would leave the camera without a free buffer is copied instead of wrapped"},
};

/* Property ids, in the order of `specs`. */
constexpr guint spec_ids[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13,
                              14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26,
                              27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38};
// Ids start at 1 because GObject reserves 0. The assertion catches an id list that was edited
// without its count; the number of rows in specs is compared with the class at run time.
static_assert(G_N_ELEMENTS(spec_ids) == 38, "38 properties");

// Gives the minimum and maximum of a param spec as text, so that one comparison in
// PropertyParamSpecs serves integers, fractions and types without a range.
std::pair<std::string, std::string> range_of(GParamSpec *p) {
  // Generic so that the argument keeps its own type: a guint maximum prints as 4294967295, where a
  // conversion to gint would print -1.
  auto text = [](auto v) { return std::to_string(v); };
  if (G_IS_PARAM_SPEC_UINT(p))
    return {text(G_PARAM_SPEC_UINT(p)->minimum), text(G_PARAM_SPEC_UINT(p)->maximum)};
  if (G_IS_PARAM_SPEC_INT(p))
    return {text(G_PARAM_SPEC_INT(p)->minimum), text(G_PARAM_SPEC_INT(p)->maximum)};
  // The fraction type comes from GStreamer, not GObject, and has four bounds instead of two. For
  // "t-min-fps" they become "0/2147483647" and "2147483647/1".
  if (GST_IS_PARAM_SPEC_FRACTION(p)) {
    GstParamSpecFraction *f = GST_PARAM_SPEC_FRACTION(p);
    return {text(f->min_num) + "/" + text(f->min_den), text(f->max_num) + "/" + text(f->max_den)};
  }
  // Booleans, strings and enums end here; the empty texts match the "" in their rows.
  return {"", ""};
}

// Checks the table against the class in both directions: the count finds a property without a row,
// and the lookup by name finds a row without a property.
TEST_F(ElementTest, PropertyParamSpecs) {
  SourceHarness source(kJpegCaps);
  GObjectClass *klass = G_OBJECT_GET_CLASS(source.element());
  guint n = 0;
  // The list holds inherited properties too, such as "num-buffers" from the base source class, so
  // its length cannot be compared with the table directly.
  GParamSpec **all = g_object_class_list_properties(klass, &n);
  guint own = 0;
  // Counts the specs whose owner is the element's own class; the comparison adds 0 or 1.
  for (guint i = 0; i < n; ++i) own += all[i]->owner_type == G_OBJECT_CLASS_TYPE(klass);
  // Frees the array alone. The param specs in it belong to the class and must not be unreffed.
  g_free(all);
  EXPECT_EQ(own, G_N_ELEMENTS(specs));

  for (guint i = 0; i < G_N_ELEMENTS(specs); ++i) {
    const SpecCase &c = specs[i];
    SCOPED_TRACE(c.name);
    GParamSpec *p = g_object_class_find_property(klass, c.name);
    // Fatal, since the lines below dereference p.
    ASSERT_NE(p, nullptr);
    // The lookup by name would also find a property of a parent class, which this rules out.
    EXPECT_EQ(p->owner_type, G_OBJECT_CLASS_TYPE(klass));
    // The id is what the class's set and get functions receive, so a swapped pair of ids would
    // show here even if both names exist.
    EXPECT_EQ(p->param_id, spec_ids[i]);
    EXPECT_STREQ(g_type_name(p->value_type), c.type);
    EXPECT_TRUE(p->flags & G_PARAM_READABLE);
    EXPECT_EQ(bool(p->flags & G_PARAM_WRITABLE), c.writable);
    // A construct property is written by GObject while the object is created. That would count as
    // a set, and a set sends its key even when the value is the default, so DefaultsSendNoKey
    // depends on these flags being absent.
    EXPECT_FALSE(p->flags & (G_PARAM_CONSTRUCT | G_PARAM_CONSTRUCT_ONLY));
    EXPECT_STREQ(g_param_spec_get_nick(p), c.nick);
    EXPECT_STREQ(g_param_spec_get_blurb(p), c.blurb);
    const auto [min, max] = range_of(p);
    EXPECT_EQ(min, c.min);
    EXPECT_EQ(max, c.max);
    // The default is checked twice: here as the param spec declares it, and below as a new element
    // returns it. The two are kept in different places and could drift apart.
    EXPECT_EQ(value_text(g_param_spec_get_default_value(p)), c.default_value);
    /* A fresh element holds the defaults. */
    EXPECT_EQ(source.get(c.name), c.default_value);
  }
}

// One registered enum type, with its entries in registration order.
struct EnumCase {
  const char *type;
  // Value, value name, nick. The names are not uniform: for the bitrate mode the name is the short
  // word ("abr") and the nick the long one, for the H264 profile it is the other way round.
  std::vector<std::tuple<gint, const char *, const char *>> values;
};

TEST_F(ElementTest, EnumTypes) {
  // g_type_from_name returns 0 for a type that is not registered yet, so an element has to exist
  // before the loop starts.
  SourceHarness source(kJpegCaps); /* the class registers them */
  /* clang-format off */
  const EnumCase cases[] = {
      {"GstKelmSrcH264Profile",
       {{0, "The 'baseline' profile", "baseline"},
        {1, "The 'main' profile", "main"},
        {2, "The 'high' profile", "high"}}},
      {"GstKelmSrcBitrateMode",
       {{0, "abr", "average bitrate"}, {1, "mbr", "max bitrate"}, {2, "vbr", "variable bitrate"}}},
      {"GstKelmSrcBitratePriority",
       {{0, "No priority", "nothing"},
        {1, "Prioritize quality", "quality"},
        {2, "Prioritize framerate", "framerate"},
        {3, "Full framerate", "fullframerate"}}},
      {"GstKelmSrcFrameSkipMode",
       {{0, "If frameskipping is used, the frame will be dropped", "drop"},
        {1, "If frameskipping is used, an empty frame will be sent instead", "empty"}}},
      {"GstKelmSrcTStrength",
       {{0, "off", "off"}, {1, "10", "10"}, {2, "20", "20"}, {3, "25", "25"},
        {4, "30", "30"}, {5, "40", "40"}, {6, "50", "50"}, {7, "60", "60"},
        {8, "70", "70"}, {9, "80", "80"}, {10, "90", "90"}, {11, "100", "100"}}},
      {"GstKelmSrcTFpsMode", {{0, "fixed", "fixed"}, {1, "dynamic", "dynamic"}}},
      {"GstKelmSrcTGopMode", {{0, "fixed", "fixed"}, {1, "dynamic", "dynamic"}}},
      {"GstKelmSrcTGdr",
       {{0, "Driver will set GDR dependent on other settings", "auto"},
        {1, "Little GDR is used", "off"},
        {2, "Some GDR is used", "balanced"},
        {3, "GDR is fully used", "extreme"}}},
      {"GstKelmSrcTChromaQPMode", {{0, "off", "off"}, {1, "on", "on"}}},
      {"GstKelmSrcTProfile",
       {{0, "The 'classic' profile, where TrimFlow settings are not modified", "classic"},
        {1, "The 'storage' profile, optimized for storage (not for minimum latency)", "storage"},
        {2, "The 'networkloadbalancing' profile, optimized for low network spikes",
         "networkloadbalancing"},
        {2, "The 'live' profile, optimized for live view", "live"}}},
  };
  /* clang-format on */
  for (const EnumCase &c : cases) {
    SCOPED_TRACE(c.type);
    const GType type = g_type_from_name(c.type);
    ASSERT_TRUE(G_TYPE_IS_ENUM(type));
    // The entries can be read once the class is loaded; the autoptr drops the reference at the end
    // of each round.
    g_autoptr(GEnumClass) klass = G_ENUM_CLASS(g_type_class_ref(type));
    // Fatal, because the loop indexes both lists by the same i. This counts entries, not distinct
    // values: GstKelmSrcTProfile has four entries for the values 0 to 2.
    ASSERT_EQ(klass->n_values, c.values.size());
    for (guint i = 0; i < klass->n_values; ++i) {
      // Compared by position, so the order of registration is pinned as well. It matters where a
      // value occurs twice: a lookup of 2 in GstKelmSrcTProfile finds the first entry, which is
      // why "live" reads back as "networkloadbalancing".
      EXPECT_EQ(klass->values[i].value, std::get<0>(c.values[i]));
      EXPECT_STREQ(klass->values[i].value_name, std::get<1>(c.values[i]));
      EXPECT_STREQ(klass->values[i].value_nick, std::get<2>(c.values[i]));
    }
  }
  /* Two types, not one, for the two TrimFlow modes. */
  EXPECT_NE(g_type_from_name("GstKelmSrcTFpsMode"), g_type_from_name("GstKelmSrcTGopMode"));
}

/* ---- What a set sends --------------------------------------------------------- */

struct ReadBack {
  const char *name;
  // As SourceHarness::get prints it, which can differ from the text that was set: "NULL" stands
  // for an unset string, and an enum shows its nick.
  const char *value;
};

// One set of properties, the keys it must produce and the values it must leave in the element.
// Keys and reads are separate because the two can differ: channel 0 sends 1 but still reads 0.
struct ConversionCase {
  const char *name;
  // Applied in order, and a name may occur twice: compression 10 followed by 70 sends 70.
  std::vector<Prop> props;
  // In the library's units. kbit/s become bit/s, so 4294967 gives 4294967000, while 4294968 would
  // pass 4294967295 and is sent as 4294967294. Days become seconds: 30 * 86400 = 2592000, and the
  // longest retention, 3652 days, gives 315532800 and still fits.
  std::vector<Key> keys;       /* in the next stream's map */
  // Shows where a value is adjusted. Rotation is rounded down to a quarter turn when it is set, so
  // 269 reads 180 and 360 reads 270. A saturated bitrate keeps the value as set and is cut only on
  // its way to the library. Empty when a row has nothing to add here.
  std::vector<ReadBack> reads; /* read back afterwards */
};

/* clang-format off */
const ConversionCase conversions[] = {
    {"rotation 45 quantised to 0", {{"rotation", "45"}}, {u32("rotation", 0)}, {{"rotation", "0"}}},
    {"rotation 90", {{"rotation", "90"}}, {u32("rotation", 90)}, {{"rotation", "90"}}},
    {"rotation 269 quantised to 180", {{"rotation", "269"}}, {u32("rotation", 180)},
     {{"rotation", "180"}}},
    {"rotation 300 quantised to 270", {{"rotation", "300"}}, {u32("rotation", 270)},
     {{"rotation", "270"}}},
    {"rotation 360 quantised to 270", {{"rotation", "360"}}, {u32("rotation", 270)},
     {{"rotation", "270"}}},
    {"color off is monochrome", {{"color", "false"}}, {boolean("monochrome", TRUE)}, {}},
    {"color on", {{"color", "true"}}, {boolean("monochrome", FALSE)}, {}},
    {"square pixel off is SAR auto", {{"square-pixel", "false"}}, {str("SAR", "auto")}, {}},
    {"square pixel on is SAR square", {{"square-pixel", "true"}}, {str("SAR", "square")}, {}},
    {"priority nothing sends all bits", {{"bitrate-priority", "nothing"}},
     {u32("rc.prio", 4294967295u)}, {}},
    {"priority quality", {{"bitrate-priority", "quality"}}, {u32("rc.prio", 1)}, {}},
    {"priority framerate", {{"bitrate-priority", "framerate"}}, {u32("rc.prio", 0)}, {}},
    {"priority fullframerate", {{"bitrate-priority", "fullframerate"}}, {u32("rc.prio", 2)}, {}},
    {"mode abr", {{"bitrate-mode", "abr"}}, {u32("rc.mode", 3)}, {}},
    {"mode mbr", {{"bitrate-mode", "mbr"}}, {u32("rc.mode", 2)}, {}},
    {"mode vbr", {{"bitrate-mode", "vbr"}}, {u32("rc.mode", 1)}, {}},
    {"bitrate max in bit/s", {{"bitrate-max", "2500"}}, {u32("rc.max_bitrate", 2500000)},
     {{"bitrate-max", "2500"}}},
    {"bitrate max at the last exact kbit/s", {{"bitrate-max", "4294967"}},
     {u32("rc.max_bitrate", 4294967000u)}, {}},
    /* Saturated one below all bits set, which the start reads as "not set". */
    {"bitrate max saturates above it", {{"bitrate-max", "4294968"}},
     {u32("rc.max_bitrate", 4294967294u)}, {{"bitrate-max", "4294968"}}},
    {"bitrate max saturates at the top", {{"bitrate-max", "4294967295"}},
     {u32("rc.max_bitrate", 4294967294u)}, {{"bitrate-max", "4294967295"}}},
    {"abr bitrate in bit/s", {{"abr-bitrate", "500"}}, {u32("abr.target_bitrate", 500000)}, {}},
    {"abr bitrate saturates", {{"abr-bitrate", "5000000"}},
     {u32("abr.target_bitrate", 4294967294u)}, {{"abr-bitrate", "5000000"}}},
    {"abr max bitrate in bit/s", {{"abr-max-bitrate", "800"}}, {u32("abr.max_bitrate", 800000)},
     {}},
    {"abr max bitrate saturates", {{"abr-max-bitrate", "4300000"}},
     {u32("abr.max_bitrate", 4294967294u)}, {}},
    {"retention in seconds", {{"abr-retention-time", "30"}},
     {u32("abr.retention_time", 2592000)}, {}},
    {"longest retention", {{"abr-retention-time", "3652"}},
     {u32("abr.retention_time", 315532800u)}, {}},
    {"t-strength 25 is value 3", {{"t-strength", "25"}}, {u32("trim.strength", 3)},
     {{"t-strength", "25"}}},
    {"t-profile live is networkloadbalancing", {{"t-profile", "live"}},
     {u32("trim.profile", 2)}, {{"t-profile", "networkloadbalancing"}}},
    {"t-profile storage", {{"t-profile", "storage"}}, {u32("trim.profile", 1)}, {}},
    {"TrimFlow values",
     {{"t-fps-mode", "dynamic"}, {"t-gdr", "extreme"}, {"t-gop-mode", "dynamic"},
      {"t-max-gop-length", "600"}, {"t-chroma-qp-mode", "on"}, {"t-profile-level", "7"},
      {"frame-skip-mode", "empty"}},
     {u32("trim.fps_mode", 1), u32("trim.gdr", 3), u32("trim.gop_mode", 1),
      u32("trim.max_gop_length", 600), u32("trim.chroma_qp_mode", 1),
      u32("trim.profile_level", 7), u32("trim.skip_mode", 1)},
     {}},
    {"t-min-fps as two keys", {{"t-min-fps", "15/2"}},
     {u32("trim.min_fps_num", 15), u32("trim.min_fps_den", 2)}, {{"t-min-fps", "15/2"}}},
    {"compression at its default still sends", {{"compression", "30"}},
     {u32("compression", 30)}, {}},
    {"picture keys",
     {{"channel", "1"}, {"keyframe-interval", "60"}, {"h264-profile", "high"},
      {"layers", "true"}, {"mirror", "true"}, {"signed-video", "true"}},
     {u32("channel", 1), u32("gop_length", 60), u32("h264.profile", 2), boolean("layers", TRUE),
      boolean("horizontal_flip", TRUE), boolean("sign", TRUE)},
     {}},
    {"channel 0 sends channel 1", {{"channel", "0"}}, {u32("channel", 1)}, {{"channel", "0"}}},
    {"crop size 0x0 sends no crop", {{"crop-width", "0"}, {"crop-height", "0"}},
     {absent("crop.width"), absent("crop.height")}, {{"crop-width", "0"}}},
    {"one crop size of 0 sends no crop", {{"crop-width", "320"}, {"crop-height", "0"}},
     {absent("crop.width"), absent("crop.height")}, {}},
    {"one crop position and size", {{"crop-pos-x", "16"}, {"crop-width", "320"}},
     {u32("crop.x", 16), u32("crop.width", 320), absent("crop.y"), absent("crop.height")}, {}},
    {"the other crop position and size", {{"crop-pos-y", "8"}, {"crop-height", "240"}},
     {u32("crop.y", 8), u32("crop.height", 240), absent("crop.x"), absent("crop.width")}, {}},
    {"texts", {{"overlays", "none"}, {"streampalette", "iron"}},
     {str("overlays", "none"), str("ir.palette", "iron")}, {}},
    /* A NULL text is not passed to the library: the key is left out. */
    {"unset texts send no key", {{"overlays", nullptr}, {"streampalette", nullptr}},
     {absent("overlays"), absent("ir.palette")},
     {{"overlays", "NULL"}, {"streampalette", "NULL"}}},
    {"a text set after NULL", {{"overlays", nullptr}, {"overlays", "date"}},
     {str("overlays", "date")}, {}},
    {"element-side switches send nothing",
     {{"is-shared-stream", "true"}, {"monolith-timestamp-mode", "true"}},
     {absent("is-shared-stream"), absent("monolith-timestamp-mode"), absent("monolith")},
     {{"monolith-timestamp-mode", "true"}}},
    {"the last set wins", {{"compression", "10"}, {"compression", "70"}},
     {u32("compression", 70)}, {{"compression", "70"}}},
};
/* clang-format on */

void PrintTo(const ConversionCase &c, std::ostream *os) { *os << c.name; }

// Joins the fixture of the plain tests with a row of the table, so that each row starts from the
// same setup as they do.
class Conversion : public ElementTest, public testing::WithParamInterface<ConversionCase> {};

TEST_P(Conversion, ReachesTheStreamMap) {
  const ConversionCase &c = GetParam();
  // The size is left open in these caps, so a row that turns the picture by 90 degrees, swapping
  // width and height, does not have to fit a fixed size.
  SourceHarness source(kJpegOpen, c.props);
  EXPECT_TRUE(source.play());
  // Taken after play(), since the map is recorded when the stream is created.
  g_autoptr(KelmMap) map = stream_map();
  expect_keys(map, c.keys);
  // Read after the start, so this also shows that starting a stream does not write the converted
  // value back into the property.
  for (const ReadBack &r : c.reads) EXPECT_EQ(source.get(r.name), r.value) << r.name;
}

INSTANTIATE_TEST_SUITE_P(Properties, Conversion, testing::ValuesIn(conversions), RowName());

/* Keys of every property that writes one. */
/* clang-format off */
const char *const property_keys[] = {
    "channel", "monochrome", "compression", "gop_length", "overlays", "h264.profile",
    "layers", "horizontal_flip", "rotation", "ir.palette", "rc.mode", "rc.max_bitrate",
    "rc.prio", "abr.target_bitrate", "abr.max_bitrate", "abr.retention_time",
    "trim.strength", "trim.fps_mode", "trim.gdr", "trim.gop_mode", "trim.max_gop_length",
    "trim.min_fps_num", "trim.min_fps_den", "trim.chroma_qp_mode", "trim.profile",
    "trim.profile_level", "trim.skip_mode", "crop.x", "crop.y", "crop.width", "crop.height",
    "SAR", "snapshot", "sign",
};
/* clang-format on */

/* Properties left at their defaults send no key of their own. */
TEST_F(ElementTest, DefaultsSendNoKey) {
  // No properties are passed: even setting one to its default would send its key, as the
  // compression 30 row shows.
  SourceHarness source(kJpegOpen);
  ASSERT_TRUE(source.play());
  g_autoptr(KelmMap) map = stream_map();
  std::vector<Key> keys;
  // Expects the key to be missing, not to hold a default, which leaves the choice to the library.
  // A property that writes a new key needs that key in property_keys to be covered here.
  for (const char *key : property_keys) keys.push_back(absent(key));
  expect_keys(map, keys);
}

/* Setting a property changes no running stream: only the next one. */
TEST_F(ElementTest, SetsReachOnlyTheNextStream) {
  SourceHarness source(kJpegOpen);
  ASSERT_TRUE(source.play());
  // Set while the stream runs. The two counts below then show that it neither updated that stream
  // nor replaced it with a new one.
  source.set("compression", "80");
  EXPECT_EQ(kelm_sim_call_count("kelm_stream_set_settings"), 0u);
  EXPECT_EQ(kelm_sim_call_count("kelm_stream_new"), 1u);
  // Creates the second stream, whose map must now hold the value that was kept in the element
  // meanwhile.
  ASSERT_TRUE(source.restart());
  g_autoptr(KelmMap) map = stream_map();
  expect_keys(map, {u32("compression", 80)});
}

/* ---- "jpeg-snapshot" ------------------------------------------------------------ */

struct SnapshotCase {
  const char *name;
  // The state the element is in when "jpeg-snapshot" is set.
  GstState state;
  // Whether the set takes effect. If not, the property, "num-buffers" and the next stream's map
  // must all look as if it had never been made.
  bool applied;
};

// The property is accepted in NULL and READY and ignored from PAUSED on, because it also changes
// "num-buffers".
TEST_F(ElementTest, JpegSnapshotByState) {
  const SnapshotCase cases[] = {
      {"NULL", GST_STATE_NULL, true},
      {"READY", GST_STATE_READY, true},
      {"PAUSED", GST_STATE_PAUSED, false},
      {"PLAYING", GST_STATE_PLAYING, false},
  };
  for (const SnapshotCase &c : cases) {
    SCOPED_TRACE(c.name);
    SourceHarness source(kJpegOpen);
    // GstState values rise from NULL to PLAYING, so this splits the cases into those with a
    // running stream and those without.
    if (c.state >= GST_STATE_PAUSED) {
      ASSERT_TRUE(source.play());
      // Not compared with SUCCESS: a live source answers a change to PAUSED with NO_PREROLL, which
      // is no failure.
      ASSERT_NE(gst_element_set_state(source.element(), c.state), GST_STATE_CHANGE_FAILURE);
      GstState current = GST_STATE_VOID_PENDING;
      // A timeout of 0 reads the state without waiting. The check after it makes sure that the set
      // below really happens in the state the case names.
      gst_element_get_state(source.element(), &current, nullptr, 0);
      ASSERT_EQ(current, c.state);
    } else {
      ASSERT_EQ(gst_element_set_state(source.element(), c.state), GST_STATE_CHANGE_SUCCESS);
    }
    source.set("jpeg-snapshot", "true");
    EXPECT_EQ(source.get("jpeg-snapshot"), c.applied ? "true" : "false");
    // -1 is the base source's default and means no limit; an accepted snapshot sets it to 1, so
    // that the stream ends after one frame.
    EXPECT_EQ(source.get("num-buffers"), c.applied ? "1" : "-1");

    // For NULL and READY this is the first start, for the other two the second.
    ASSERT_TRUE(source.restart());
    g_autoptr(KelmMap) map = stream_map();
    // An ignored set is dropped, not postponed: the key stays away even from the next stream,
    // unlike the compression set in SetsReachOnlyTheNextStream.
    expect_keys(map, {c.applied ? boolean("snapshot", TRUE) : absent("snapshot")});
  }
}

/* FALSE afterwards sends FALSE but leaves "num-buffers" at 1. */
TEST_F(ElementTest, JpegSnapshotOffKeepsNumBuffers) {
  // Both sets happen in order before the start. The first lowers "num-buffers" to 1 and the second
  // does not restore it, so a caller who wants an endless stream again has to reset it.
  SourceHarness source(kJpegOpen, {{"jpeg-snapshot", "true"}, {"jpeg-snapshot", "false"}});
  EXPECT_EQ(source.get("num-buffers"), "1");
  ASSERT_TRUE(source.play());
  g_autoptr(KelmMap) map = stream_map();
  // FALSE is sent explicitly; the key is absent only if the property was never set.
  expect_keys(map, {boolean("snapshot", FALSE)});
}

/* A snapshot source ends its stream after the one frame. */
TEST_F(ElementTest, JpegSnapshotDeliversOneFrame) {
  SourceHarness source(kJpegCaps, {{"jpeg-snapshot", "true"}});
  // Two frames are queued so that the end of the stream comes from the limit of one buffer and not
  // from a camera that has run dry.
  queue_jpeg_frame();
  queue_jpeg_frame();
  ASSERT_TRUE(source.play());
  // Waits for the buffer and returns NULL on a timeout; the caller owns what it gets.
  GstBuffer *buffer = gst_harness_pull(source.harness());
  ASSERT_NE(buffer, nullptr);
  gst_buffer_unref(buffer);
  bool eos = false;
  // EOS comes behind the events that open a stream, such as stream-start, caps and segment, so
  // several are taken off the queue first. The bound of 50 ends the test if other events keep
  // arriving.
  for (int i = 0; i < 50 && !eos; ++i) {
    GstEvent *event = gst_harness_pull_event(source.harness());
    // NULL means the wait timed out; eos is still false then and the final check fails.
    if (!event) break;
    // Read before the unref, which may free the event.
    eos = GST_EVENT_TYPE(event) == GST_EVENT_EOS;
    gst_event_unref(event);
  }
  EXPECT_TRUE(eos);
}

} /* namespace */
