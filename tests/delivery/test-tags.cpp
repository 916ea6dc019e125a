/* The stream tags pushed once per start: maximum bitrate from the level,
 * rotation, mirror, stream id and the transform matrices by channel type. */
#include <ostream>
#include <mutex>

#include "delivery-test.h"
#include "video-transform-matrix.h"

namespace {

// The shared base of the fixtures below. It adds nothing to SimTest but gives the tests here their
// own suite name, and BitrateTest, TransformTest and CropTest add their parameter rows to it.
class TagsTest : public SimTest {};

// Returns a reference the caller must release, or null when no tag event was sent. Every event
// taken is released here, including those after the first tag event, so the loop must not stop
// early once the list is found.
GstTagList *first_tag_list(SourceHarness &src) {
  GstTagList *found = nullptr;
  for (GstEvent *e : src.take_events()) {
    if (GST_EVENT_TYPE(e) == GST_EVENT_TAG && !found) {
      GstTagList *list;
      gst_event_parse_tag(e, &list);
      // The parsed list belongs to the event, which is released just below. Without a reference of
      // its own the result would dangle.
      found = gst_tag_list_ref(list);
    }
    gst_event_unref(e);
  }
  return found;
}

/* Plays the source, takes its first buffer and returns the tags sent before. */
GstTagList *tags_before_first_buffer(SourceHarness &src) {
  src.start();
  // The events are read only after a buffer has arrived. The tags precede it, so by then they have
  // been sent and no separate wait is needed.
  GstBuffer *buffer = src.pull();
  // Null therefore means either no buffer or no tag event; callers assert on the result before
  // they read it.
  if (!buffer) return nullptr;
  gst_buffer_unref(buffer);
  return first_tag_list(src);
}

ScriptedFrame jpeg_frame() {
  ScriptedFrame f;
  f.type = KELM_FRAME_TYPE_JPEG;
  // Only the JPEG start-of-image and end-of-image markers, with no picture between them. That is
  // enough for tests that look at tags and never decode the frame.
  f.chunks = {{0xFF, 0xD8, 0xFF, 0xD9}};
  return f;
}

/* ---- Maximum bitrate -------------------------------------------------------- */

struct BitrateCase {
  const char *name;
  const char *caps;
  ScriptedFrame frame;
  guint bitrate_max; /* property, kbit/s */
  gint expected;     /* -1: no "maximum-bitrate" tag */
};

/* gtest names the row instead of dumping its bytes. */
void PrintTo(const BitrateCase &c, std::ostream *os) { *os << c.name; }

class BitrateTest : public TagsTest, public ::testing::WithParamInterface<BitrateCase> {};

TEST_P(BitrateTest, MaximumBitrateFromLevel) {
  const BitrateCase &c = GetParam();
  load_scenario(scripted_scenario());
  queue_frame(c.frame);
  SourceHarness src(c.caps);
  /* A limit needs a rate control mode that has one. */
  if (c.bitrate_max) gst_util_set_object_arg(G_OBJECT(src.element()), "bitrate-mode", "mbr");
  // Zero in the row leaves both properties untouched, so such a row shows the rate that follows
  // from the level alone.
  if (c.bitrate_max) g_object_set(src.element(), "bitrate-max", c.bitrate_max, nullptr);
  GstTagList *list = tags_before_first_buffer(src);
  ASSERT_NE(list, nullptr);
  guint max = 0;
  // Checks presence separately from value: an expected 0 demands a tag that holds 0, while -1
  // demands that there is no tag at all.
  EXPECT_EQ(gst_tag_list_get_uint(list, GST_TAG_MAXIMUM_BITRATE, &max), c.expected >= 0);
  if (c.expected >= 0) {
    EXPECT_EQ(max, guint(c.expected));
  }
  gst_tag_list_unref(list);
}

const char *kAvc = kH264AvcCaps;
const char *kHvc = kH265Hvc1Caps;

/* An H.265 key frame of the High tier: general_tier_flag is bit 5 of the
 * VPS's byte 6 (after the 4-byte start code). */
ScriptedFrame h265_high_tier_key_frame(guint8 level) {
  ScriptedFrame frame = h265_key_frame({}, level);
  // Index 10 of the first chunk, which must therefore begin with the VPS and its start code. The
  // OR keeps the profile bits in the same byte: 0x01, for example, becomes 0x21.
  frame.chunks[0][4 + 6] |= 0x20;
  return frame;
}

INSTANTIATE_TEST_SUITE_P(
    Levels, BitrateTest,
    ::testing::Values(
        BitrateCase{"h264_level_41", kAvc, h264_key_frame({}, h264_idr_slice(), 41), 0, 50000000},
        BitrateCase{"h264_level_41_limit_8000", kAvc, h264_key_frame({}, h264_idr_slice(), 41),
                    8000, 8000000},
        BitrateCase{"h264_level_41_limit_60000", kAvc, h264_key_frame({}, h264_idr_slice(), 41),
                    60000, 50000000},
        BitrateCase{"h264_level_9_not_listed", kAvc, h264_key_frame({}, h264_idr_slice(), 9), 0,
                    50000000},
        BitrateCase{"h264_level_62", kAvc, h264_key_frame({}, h264_idr_slice(), 62), 0, 800000000},
        BitrateCase{"h265_level_123", kHvc, h265_key_frame({}, 123), 0, 20000000},
        BitrateCase{"h265_level_93", kHvc, h265_key_frame({}, 93), 0, 10000000},
        BitrateCase{"h265_level_186", kHvc, h265_key_frame({}, 186), 0, 240000000},
        BitrateCase{"h265_level_1_zero_row", kHvc, h265_key_frame({}, 1), 0, 0},
        BitrateCase{"h265_level_2_zero_row", kHvc, h265_key_frame({}, 2), 0, 0},
        BitrateCase{"h265_high_tier_level_120", kHvc, h265_high_tier_key_frame(120), 0, 30000000},
        BitrateCase{"h265_high_tier_level_153", kHvc, h265_high_tier_key_frame(153), 0, 160000000},
        /* The High tier begins at level 4: below, the Main tier's rate. */
        BitrateCase{"h265_high_tier_level_93", kHvc, h265_high_tier_key_frame(93), 0, 10000000},
        BitrateCase{"jpeg_has_none", kJpegCaps, jpeg_frame(), 0, -1}),
    [](const auto &info) { return std::string(info.param.name); });

/* Level 0 leaves the stream without tags: streaming stops with an error that
 * names the cause. */
TEST_F(TagsTest, LevelZeroStopsWithItsCause) {
  load_scenario(scripted_scenario());
  queue_frame(h264_key_frame({}, h264_idr_slice(), 0));
  SourceHarness src(kAvc);
  src.start();
  ASSERT_TRUE(src.wait_for_error());
  const auto errors = src.element_errors();
  // Exactly one error: a second message for the same cause would fail the test too.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].domain, GST_STREAM_ERROR);
  EXPECT_EQ(errors[0].code, GST_STREAM_ERROR_FORMAT);
  EXPECT_NE(errors[0].text.find("H.264 stream has level 0"), std::string::npos) << errors[0].text;
  EXPECT_EQ(first_tag_list(src), nullptr);
  EXPECT_EQ(gst_harness_buffers_received(src.harness()), 0u);
  src.teardown();
  // The frame was taken from the library before its level was found unusable, so the failing path
  // must still return its buffer, and only once.
  EXPECT_EQ(counters().given_back, 1u);
}

/* ---- Rotation, mirror, stream id and transforms --------------------------- */

std::string matrix(guint profile_rotation, guint rotation, gboolean mirror, gint stream, gint input,
                   double crop_w, double crop_h, double w, double h) {
  // The function takes aspect ratios, not sizes. The parameters are doubles so that 640 / 480
  // gives 1.33 and not the 1 of an integer division.
  gchar *m = video_transform_matrix_calculate(profile_rotation, rotation, mirror ? 1 : 0, stream,
                                              input, crop_w / crop_h, w / h);
  // A std::string must not be built from a null pointer, so a null result becomes an empty string.
  std::string out = m ? m : "";
  g_free(m);
  return out;
}

struct TransformCase {
  const char *name;
  // Spliced in as the last members of the channel's JSON object, so it needs no comma at either
  // end.
  const char *channel_members; /* of the element's channel in the scenario */
  const char *inputs;          /* scenario "inputs" array */
  guint channel;
  // Whether each tag must be present; a false also demands its absence.
  bool transform, sensor_transform;
  // Passed as the input argument of the expected matrices. The rows have 0 for video types 1 and
  // 2, and 1 otherwise, also when the type is not given.
  gint input_flag;
};

/* gtest names the row instead of dumping its bytes. */
void PrintTo(const TransformCase &c, std::ostream *os) { *os << c.name; }

class TransformTest : public TagsTest, public ::testing::WithParamInterface<TransformCase> {};

TEST_P(TransformTest, MatricesByChannelType) {
  const TransformCase &c = GetParam();
  // The rotation of 180 and the crop size of 3840x2160 set here are repeated in the expected
  // matrices below and must change together with them.
  load_scenario(std::string(R"({"channels": [{"number": )") + std::to_string(c.channel) +
                R"(, "source": "scripted", "crop_max": [3840, 2160], "input": 1, )" +
                R"("profiles": {"default": {"rotation": 180}}, )" + c.channel_members +
                R"(}], "inputs": )" + c.inputs + "}");
  // Queued on the row's channel, the same one the element is told to open; otherwise no first
  // buffer would come.
  queue_frame(jpeg_frame(), c.channel);
  SourceHarness src(kJpegCaps);
  g_object_set(src.element(), "channel", c.channel, "mirror", TRUE, nullptr);
  GstTagList *list = tags_before_first_buffer(src);
  ASSERT_NE(list, nullptr);

  // The expected values are read back from the stream the element opened, while it still runs, so
  // the test does not fix the size or rotation the library settled on. Both the stream and its
  // info are released at the end.
  KelmStream *stream = kelm_sim_last_stream(c.channel);
  ASSERT_NE(stream, nullptr);
  KelmMap *info = kelm_stream_get_info(stream, nullptr);
  ASSERT_NE(info, nullptr);
  const guint rotation = kelm_map_get_uint32(info, "rotation", 0);
  const gboolean mirror = kelm_map_get_boolean(info, "horizontal_flip", FALSE);
  const double w = kelm_map_get_uint32(info, "width", 0),
               h = kelm_map_get_uint32(info, "height", 0);

  // Starts at 1, which is no rotation angle in use here, so a tag that was not read cannot pass
  // for a rotation of 0.
  guint tag_rotation = 1, stream_id = 0;
  gboolean tag_mirror = FALSE;
  EXPECT_TRUE(gst_tag_list_get_uint(list, "rotation", &tag_rotation));
  EXPECT_TRUE(gst_tag_list_get_boolean(list, "mirror", &tag_mirror));
  EXPECT_TRUE(gst_tag_list_get_uint(list, "stream-id", &stream_id));
  EXPECT_EQ(tag_rotation, rotation);
  EXPECT_EQ(tag_mirror, mirror);
  EXPECT_EQ(stream_id, kelm_stream_get_id(stream));

  gchar *transform = nullptr, *sensor = nullptr;
  // The getter hands out a copy to be freed. When the tag is absent the pointer stays null, which
  // g_free accepts.
  EXPECT_EQ(gst_tag_list_get_string(list, "transform", &transform), c.transform);
  EXPECT_EQ(gst_tag_list_get_string(list, "sensor-transform", &sensor), c.sensor_transform);
  if (c.transform) {
    EXPECT_EQ(transform, matrix(180, rotation, mirror, 1, c.input_flag, 3840, 2160, w, h));
  }
  if (c.sensor_transform) {
    // Differs from the expected "transform" only in the stream argument, 0 here and 1 there.
    EXPECT_EQ(sensor, matrix(180, rotation, mirror, 0, c.input_flag, 3840, 2160, w, h));
  }
  g_free(transform);
  g_free(sensor);
  g_object_unref(info);
  g_object_unref(stream);
  gst_tag_list_unref(list);
}

constexpr const char *kPlainInput = R"([{"number": 1, "video_type": 0}])";

// Composite channels carry neither matrix. A view channel has both as channel 1 but only
// "transform" as channel 2, and warp and input channels have both.
INSTANTIATE_TEST_SUITE_P(
    ChannelTypes, TransformTest,
    ::testing::Values(
        TransformCase{"composite", R"("type": "composite")", kPlainInput, 1, false, false, 1},
        TransformCase{"view_channel_1", R"("type": "view")", kPlainInput, 1, true, true, 1},
        TransformCase{"view_channel_2", R"("type": "view")", kPlainInput, 2, true, false, 1},
        TransformCase{"warp", R"("type": "warp")", kPlainInput, 1, true, true, 1},
        TransformCase{"input_video_type_0", R"("type": "input")", kPlainInput, 1, true, true, 1},
        TransformCase{"input_video_type_1", R"("type": "input")",
                      R"([{"number": 1, "video_type": 1}])", 1, true, true, 0},
        TransformCase{"input_video_type_2", R"("type": "input")",
                      R"([{"number": 1, "video_type": 2}])", 1, true, true, 0},
        TransformCase{"input_video_type_3", R"("type": "input")",
                      R"([{"number": 1, "video_type": 3}])", 1, true, true, 1},
        TransformCase{"input_without_video_type", R"("type": "input")", R"([{"number": 1}])", 1,
                      true, true, 1}),
    [](const auto &info) { return std::string(info.param.name); });

/* ---- Crop query failures --------------------------------------------------- */

std::mutex warnings_lock;
// Filled by the log handler, which GLib runs on whichever thread logs the warning, so each access
// holds warnings_lock.
std::vector<std::string> warnings;
void collect_warning(const gchar *, GLogLevelFlags, const gchar *message, gpointer) {
  std::lock_guard<std::mutex> lock(warnings_lock);
  // Stored as a std::string copy, because the message need not outlive the handler's call.
  warnings.push_back(message);
}

// With both flags false the transforms are left out silently; no row sets both.
struct CropCase {
  const char *name;
  gint code;
  bool warning;
  bool error;
};

/* gtest names the row instead of dumping its bytes. */
void PrintTo(const CropCase &c, std::ostream *os) { *os << c.name; }

class CropTest : public TagsTest, public ::testing::WithParamInterface<CropCase> {};

/* Codes 5 (no crop) and 4, 6 (no permission, with a warning) leave the
 * transforms out; other codes are errors. */
TEST_P(CropTest, CropQueryCodes) {
  const CropCase &c = GetParam();
  // A plain number in place of the width and height pair makes the crop query fail with that code.
  load_scenario(scripted_scenario("\"crop_max\": " + std::to_string(c.code)));
  {
    // The list is shared by all rows and still holds the previous one's messages. The inner block
    // releases the lock before streaming starts, since the handler needs it.
    std::lock_guard<std::mutex> lock(warnings_lock);
    warnings.clear();
  }
  const guint handler = g_log_set_handler(nullptr, G_LOG_LEVEL_WARNING, collect_warning, nullptr);
  queue_frame(jpeg_frame());
  SourceHarness src(kJpegCaps);
  g_object_set(src.element(), "rotation", 90, nullptr);
  if (c.error) {
    src.start();
    ASSERT_TRUE(src.wait_for_error());
    const auto errors = src.element_errors();
    ASSERT_EQ(errors.size(), 1u);
    // Only the beginning is compared, as the rest of the text depends on the failure.
    EXPECT_TRUE(
        g_str_has_prefix(errors[0].text.c_str(), "error reading max crop from kelm channel: "))
        << errors[0].text;
    EXPECT_EQ(errors[0].domain, GST_RESOURCE_ERROR);
    EXPECT_EQ(errors[0].code, GST_RESOURCE_ERROR_READ);
    EXPECT_EQ(errors[0].kelm_error_code, 0);
    // The debug text names the function that raised the error, so renaming add_transform_tag means
    // changing this string.
    EXPECT_NE(errors[0].debug.find("add_transform_tag"), std::string::npos);
    EXPECT_EQ(gst_harness_buffers_received(src.harness()), 0u);
  } else {
    GstTagList *list = tags_before_first_buffer(src);
    ASSERT_NE(list, nullptr);
    guint rotation = 0;
    EXPECT_TRUE(gst_tag_list_get_uint(list, "rotation", &rotation));
    EXPECT_TRUE(gst_tag_list_get_tag_size(list, "mirror") == 1);
    EXPECT_TRUE(gst_tag_list_get_tag_size(list, "stream-id") == 1);
    // The two missing matrices must not take the other tags with them: the list still goes out
    // with rotation, mirror and stream id.
    EXPECT_EQ(gst_tag_list_get_tag_size(list, "transform"), 0u);
    EXPECT_EQ(gst_tag_list_get_tag_size(list, "sensor-transform"), 0u);
    gst_tag_list_unref(list);
    EXPECT_TRUE(src.element_errors().empty());
  }
  src.teardown();
  // Removed only after teardown, so warnings logged while stopping are collected too.
  g_log_remove_handler(nullptr, handler);
  std::lock_guard<std::mutex> lock(warnings_lock);
  // Counts this exact text, so unrelated warnings do not matter, but a repeated one fails the
  // test.
  const auto n = std::count(warnings.begin(), warnings.end(),
                            "Skipping transform matrix, user lacks permission.");
  EXPECT_EQ(n, c.warning ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Codes, CropTest,
                         ::testing::Values(CropCase{"not_available_5", 5, false, false},
                                           CropCase{"no_permission_4", 4, true, false},
                                           CropCase{"access_denied_6", 6, true, false},
                                           CropCase{"io_9", 9, false, true},
                                           CropCase{"failed_1", 1, false, true}),
                         [](const auto &info) { return std::string(info.param.name); });

/* Tags go out once per start, before the first buffer. */
TEST_F(TagsTest, OncePerStartBeforeFirstBuffer) {
  load_scenario(scripted_scenario());
  for (int i = 0; i < 2; i++) queue_frame(jpeg_frame());
  SourceHarness src(kJpegCaps);
  for (int run = 0; run < 2; run++) {
    src.start();
    for (int i = 0; i < 2; i++) {
      GstBuffer *buffer = src.pull();
      ASSERT_NE(buffer, nullptr);
      gst_buffer_unref(buffer);
    }
    // Going to NULL makes the next start a complete one, which must send the tags again.
    ASSERT_EQ(gst_element_set_state(src.element(), GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
    // Queued only after the stop: while the element was running, it could have pushed them in the
    // run that was ending.
    for (int i = 0; i < 2; i++) queue_frame(jpeg_frame());
  }
  const auto log = src.flow_log();
  std::vector<std::string> seen;
  for (const auto &e : log)
    if (e == "tag" || e == "buffer") seen.push_back(e);
  // Two runs of one tag event and two buffers each, six entries in all. Other kinds of entry were
  // filtered out above, so their order is not checked.
  EXPECT_EQ(seen, (std::vector<std::string>{"tag", "buffer", "buffer", "tag", "buffer", "buffer"}));
}

} /* namespace */
