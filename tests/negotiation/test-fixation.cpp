/* New-stream fixation and stream start, seen from the maps the simulated
 * camera received and from the negotiated caps. */
#include "negotiation-common.h"

namespace {

/* Sizes and rates that every format of the default channel can deliver. */
#define SIZE ",width=640,height=480,framerate=30/1"

/* ---- Format and stream format --------------------------------------------- */

struct FormatCase {
  const char *name;
  const char *sink_caps;
  std::vector<Key> keys;
  gboolean avc, hvc1;        /* the length-prefix flags afterwards */
  const char *caps_name;     /* of the negotiated caps */
  const char *stream_format; /* negotiated "stream-format", or NULL */
};
PRINT_ROW_AS_NAME(FormatCase)

class FormatFixation : public NegotiationTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(FormatFixation, StreamMapAndCaps) {
  const FormatCase &c = GetParam();
  SourceHarness k(c.sink_caps, {}, kNegotiating);
  ASSERT_TRUE(k.play());
  g_autoptr(KelmMap) map = stream_map();
  expect_keys(map, c.keys);
  EXPECT_EQ(k.state().length_prefixed_avc(), c.avc);
  EXPECT_EQ(k.state().length_prefixed_hvc1(), c.hvc1);

  g_autoptr(GstCaps) caps = k.caps();
  ASSERT_NE(caps, nullptr);
  ASSERT_EQ(gst_caps_get_size(caps), 1u);
  const GstStructure *s = gst_caps_get_structure(caps, 0);
  EXPECT_STREQ(gst_structure_get_name(s), c.caps_name);
  EXPECT_STREQ(gst_structure_get_string(s, "stream-format"), c.stream_format);
}

/* clang-format off */
const FormatCase format_cases[] = {
    {"h264_list_prefers_avc", "video/x-h264,stream-format={avc,byte-stream}" SIZE,
     {u32("format", 0), u32("buffer.access", 257), absent("h265.profile"),
      absent("subformat")},
     TRUE, FALSE, "video/x-h264", "avc"},
    {"h264_byte_stream", "video/x-h264,stream-format=byte-stream" SIZE,
     {u32("format", 0), absent("buffer.access")}, FALSE, FALSE, "video/x-h264",
     "byte-stream"},
    {"h265_hvc1", "video/x-h265,stream-format=hvc1" SIZE,
     {u32("format", 1), u32("h265.profile", 0), u32("buffer.access", 257)}, FALSE,
     TRUE, "video/x-h265", "hvc1"},
    {"h265_byte_stream", "video/x-h265,stream-format=byte-stream" SIZE,
     {u32("format", 1), u32("h265.profile", 0), absent("buffer.access")}, FALSE,
     FALSE, "video/x-h265", "byte-stream"},
    {"av1_obu_stream", "video/x-av1" SIZE,
     {u32("format", 10), absent("buffer.access"), absent("h265.profile")}, FALSE,
     FALSE, "video/x-av1", "obu-stream"},
    {"jpeg", "image/jpeg" SIZE, {u32("format", 2), absent("subformat")}, FALSE, FALSE,
     "image/jpeg", nullptr},
    {"raw_gray8_is_y800", "video/x-raw,format=GRAY8" SIZE,
     {u32("format", 3), str("subformat", "Y800")}, FALSE, FALSE, "video/x-raw",
     nullptr},
    {"raw_nv12", "video/x-raw,format=NV12" SIZE,
     {u32("format", 3), str("subformat", "NV12")}, FALSE, FALSE, "video/x-raw",
     nullptr},
    /* Downstream's order decides, not the pad template's (H.264 first). */
    {"downstream_order_decides", "video/x-raw,format=NV12" SIZE
     "; video/x-h264,stream-format=byte-stream" SIZE,
     {u32("format", 3), str("subformat", "NV12")}, FALSE, FALSE, "video/x-raw", nullptr},
};
/* clang-format on */

INSTANTIATE_TEST_SUITE_P(Formats, FormatFixation, ::testing::ValuesIn(format_cases),
                         [](const auto &info) { return std::string(info.param.name); });

/* ---- Rate control ------------------------------------------------------------ */

struct RateCase {
  const char *name;
  const char *sink_caps;
  std::vector<Prop> props;
  std::vector<Key> keys;
};
PRINT_ROW_AS_NAME(RateCase)

class RateControl : public NegotiationTest, public ::testing::WithParamInterface<RateCase> {};

TEST_P(RateControl, StreamMap) {
  const RateCase &c = GetParam();
  SourceHarness k(c.sink_caps, c.props, kNegotiating);
  ASSERT_TRUE(k.play()) << "negotiation failed";
  g_autoptr(KelmMap) map = stream_map();
  expect_keys(map, c.keys);
}

#define H264 "video/x-h264,stream-format=byte-stream" SIZE

/* clang-format off */
const RateCase rate_cases[] = {
    {"mbr_takes_bitrate_max", H264,
     {{"bitrate-mode", "mbr"}, {"bitrate-max", "2500"}},
     {u32("rc.mode", 2), u32("bitrate", 2500000), absent("rc.max_bitrate")}},
    {"abr_takes_abr_max", H264,
     {{"bitrate-mode", "abr"}, {"abr-max-bitrate", "800"}, {"abr-bitrate", "500"}},
     {u32("rc.mode", 3), u32("bitrate", 800000), absent("abr.max_bitrate"),
      u32("abr.target_bitrate", 500000)}},
    {"vbr_drops_max_without_bitrate", H264,
     {{"bitrate-mode", "vbr"}, {"bitrate-max", "2500"}},
     {u32("rc.mode", 1), absent("bitrate"), absent("rc.max_bitrate")}},
    {"mbr_without_max_has_no_bitrate", H264,
     {{"bitrate-mode", "mbr"}, {"abr-max-bitrate", "800"}},
     {absent("bitrate"), absent("abr.max_bitrate")}},
    {"priority_nothing_counts_as_unset", H264,
     {{"bitrate-priority", "nothing"}},
     {u32("rc.prio", G_MAXUINT32), absent("rc.mode"), absent("bitrate")}},
    {"retention_and_priority_stay", "video/x-raw,format=NV12" SIZE,
     {{"bitrate-mode", "abr"}, {"abr-retention-time", "30"}, {"bitrate-priority", "quality"}},
     {u32("abr.retention_time", 2592000), u32("rc.prio", 1), absent("bitrate")}},
    {"jpeg_keeps_keys_as_set", "image/jpeg" SIZE,
     {{"bitrate-max", "2500"}, {"abr-max-bitrate", "800"}},
     {u32("rc.max_bitrate", 2500000), u32("abr.max_bitrate", 800000),
      absent("bitrate"), absent("rc.mode")}},
};
/* clang-format on */

INSTANTIATE_TEST_SUITE_P(Modes, RateControl, ::testing::ValuesIn(rate_cases),
                         [](const auto &info) { return std::string(info.param.name); });

/* Each start works the bit rate out from the mode it runs in: "bitrate"
 * does not outlive the mode that produced it, and the maximum set once
 * still counts when that mode comes back. */
TEST_F(NegotiationTest, RateControlWorkedOutAtEveryStart) {
  SourceHarness k(H264, {{"bitrate-mode", "mbr"}, {"bitrate-max", "2500"}}, kNegotiating);
  ASSERT_TRUE(k.play());
  {
    g_autoptr(KelmMap) first = stream_map();
    expect_keys(first, {u32("bitrate", 2500000), absent("rc.max_bitrate")});
  }

  k.set("bitrate-mode", "vbr");
  ASSERT_TRUE(k.restart(GST_STATE_READY));
  {
    g_autoptr(KelmMap) second = stream_map();
    expect_keys(second, {u32("rc.mode", 1), absent("bitrate"), absent("rc.max_bitrate")});
  }

  /* mbr again without a new maximum takes the one set before. */
  k.set("bitrate-mode", "mbr");
  ASSERT_TRUE(k.restart(GST_STATE_READY));
  {
    g_autoptr(KelmMap) third = stream_map();
    expect_keys(third, {u32("rc.mode", 2), u32("bitrate", 2500000), absent("rc.max_bitrate")});
  }
  EXPECT_EQ(kelm_sim_call_count("kelm_stream_new"), 3u);
}

/* Without a mode the settings stay as they are, so every later fixation
 * fails the same way; setting the mode mends it. */
TEST_F(NegotiationTest, RateControlFailureRepeatsUntilModeIsSet) {
  SourceHarness k(H264, {{"bitrate-max", "2500"}}, kNegotiating);
  ASSERT_FALSE(k.play());
  ASSERT_FALSE(k.restart(GST_STATE_READY));
  EXPECT_EQ(kelm_sim_call_count("kelm_stream_new"), 0u);
  ASSERT_EQ(k.element_errors().size(), 2u);

  k.set("bitrate-mode", "mbr");
  ASSERT_TRUE(k.restart(GST_STATE_READY));
  g_autoptr(KelmMap) map = stream_map();
  expect_keys(map, {u32("bitrate", 2500000), absent("rc.max_bitrate")});
}

/* ---- Geometry ---------------------------------------------------------------- */

struct GeometryCase {
  const char *name;
  const char *channel; /* extra scenario members of channel 1, or NULL */
  const char *sink_caps;
  std::vector<Prop> props;
  std::vector<Key> keys;
  guint signal_width, signal_height; /* resolution fields sent with "stream-id" */
};
PRINT_ROW_AS_NAME(GeometryCase)

class Geometry : public NegotiationTest, public ::testing::WithParamInterface<GeometryCase> {};

TEST_P(Geometry, StreamMap) {
  const GeometryCase &c = GetParam();
  if (c.channel) load_channel(c.channel);
  SourceHarness k(c.sink_caps, c.props, kNegotiating);
  ASSERT_TRUE(k.play()) << "negotiation failed";
  g_autoptr(KelmMap) map = stream_map();
  expect_keys(map, c.keys);
  ASSERT_EQ(k.stream_ids().size(), 1u);
  EXPECT_EQ(k.stream_ids()[0].width, c.signal_width);
  EXPECT_EQ(k.stream_ids()[0].height, c.signal_height);
}

#define RAW "video/x-raw,format=NV12"
#define RAW_SIZE(w, h) RAW ",width=" #w ",height=" #h ",framerate=30/1"
#define RAW_720 RAW_SIZE(1280, 720)
#define CROP_640 \
  {"crop-width", "640"}, { "crop-height", "480" }
#define POS_16_8 \
  {"crop-pos-x", "16"}, { "crop-pos-y", "8" }

/* The camera checks sizes and crop windows in its sensor's orientation
 * (1920x1080), so the quarter-turn rows use sizes that fit both ways. */
/* clang-format off */
const GeometryCase geometry_cases[] = {
    /* 1: fixed caps size and crop size: the caps size is the picture's, the
     * crop properties give the window it shows. */
    {"caps_and_crop", nullptr, RAW_720, {CROP_640, POS_16_8},
     {u32("width", 1280), u32("height", 720), u32("crop.width", 640),
      u32("crop.height", 480), u32("crop.x", 16), u32("crop.y", 8)},
     1280, 720},
    {"caps_and_crop_turn_90", nullptr, RAW_SIZE(800, 600),
     {CROP_640, POS_16_8, {"rotation", "90"}},
     {u32("width", 600), u32("height", 800), u32("crop.width", 480),
      u32("crop.height", 640), u32("crop.x", 8), u32("crop.y", 16)},
     800, 600},
    /* 2: fixed caps size alone. */
    {"caps_size", nullptr, RAW_720, {},
     {u32("width", 1280), u32("height", 720), absent("crop.width"), absent("crop.x")},
     1280, 720},
    {"caps_size_turn_90", nullptr, RAW_SIZE(640, 480), {{"rotation", "90"}},
     {u32("width", 480), u32("height", 640), u32("rotation", 90)}, 640, 480},
    {"caps_size_half_turn_is_not_swapped", nullptr, RAW_720, {{"rotation", "180"}},
     {u32("width", 1280), u32("height", 720)}, 1280, 720},
    {"caps_size_and_position_turn_270", nullptr, RAW_SIZE(640, 480),
     {POS_16_8, {"rotation", "270"}},
     {u32("width", 480), u32("height", 640), u32("crop.x", 8), u32("crop.y", 16),
      absent("crop.width")},
     640, 480},
    /* 3: open caps, requested resolution and crop size. */
    {"resolution_and_crop", nullptr, RAW, {{"resolution", "800x600"}, CROP_640},
     {u32("width", 800), u32("height", 600), u32("crop.width", 640),
      u32("crop.height", 480)},
     800, 600},
    {"resolution_and_crop_turn_270", nullptr, RAW,
     {{"resolution", "800x600"}, CROP_640, {"rotation", "270"}},
     {u32("width", 800), u32("height", 600), u32("crop.width", 480),
      u32("crop.height", 640)},
     800, 600},
    /* 4: open caps, requested resolution: written as the library gave it. */
    {"resolution_turn_90_not_swapped", nullptr, RAW,
     {{"resolution", "800x600"}, {"rotation", "90"}},
     {u32("width", 800), u32("height", 600), absent("crop.width")}, 800, 600},
    /* 5: open caps, no resolution, crop size and position. */
    {"crop_window_only", nullptr, RAW, {CROP_640, POS_16_8},
     {absent("width"), absent("height"), u32("crop.width", 640),
      u32("crop.height", 480), u32("crop.x", 16), u32("crop.y", 8)},
     0, 0},
    {"crop_window_only_turn_270", nullptr, RAW, {CROP_640, POS_16_8, {"rotation", "270"}},
     {absent("width"), absent("height"), u32("crop.width", 480),
      u32("crop.height", 640), u32("crop.x", 8), u32("crop.y", 16)},
     0, 0},
    /* No geometry: crop size without position reaches the map as merged. */
    {"crop_size_alone_is_merged_unswapped", nullptr, RAW, {CROP_640, {"rotation", "90"}},
     {absent("width"), u32("crop.width", 640), u32("crop.height", 480)}, 0, 0},
    /* The rotation of the channel's default profile when none is set. */
    {"profile_rotation_turns", "\"profiles\": {\"default\": {\"rotation\": 90}}",
     RAW_SIZE(640, 480), {},
     {u32("width", 480), u32("height", 640), absent("rotation")}, 640, 480},
    {"rotation_property_beats_profile",
     "\"profiles\": {\"default\": {\"rotation\": 90}}", RAW_720, {{"rotation", "0"}},
     {u32("width", 1280), u32("height", 720), u32("rotation", 0)}, 1280, 720},
};
/* clang-format on */

INSTANTIATE_TEST_SUITE_P(Cases, Geometry, ::testing::ValuesIn(geometry_cases),
                         [](const auto &info) { return std::string(info.param.name); });

/* A successful read of "validated-resolution" replaces the lookup of the
 * fixation: its values are used as they stand. */
TEST_F(NegotiationTest, ValidatedResolutionIsNotLookedUpAgain) {
  SourceHarness k(RAW, {{"resolution", "800x600"}}, kNegotiating);
  g_autofree gchar *validated = nullptr;
  g_object_get(k.element(), "validated-resolution", &validated, nullptr);
  ASSERT_STREQ(validated, "800x600");
  const guint lookups = kelm_sim_call_count("kelm_channel_get_resolutions");

  ASSERT_TRUE(k.play());
  /* The caps query asks the channel what it gives, never for "800x600". */
  for (guint n = lookups; n < kelm_sim_call_count("kelm_channel_get_resolutions"); ++n) {
    g_autoptr(KelmMap) filter = kelm_sim_recorded_map("kelm_channel_get_resolutions", gint(n));
    EXPECT_STRNE(kelm_map_get_string(filter, "legacy", "", nullptr), "800x600");
  }
  g_autoptr(KelmMap) map = stream_map();
  expect_keys(map, {u32("width", 800), u32("height", 600)});
}

/* The lookup's filter carries the negotiated format. */
TEST_F(NegotiationTest, ResolutionLookupAtFixationUsesTheFormat) {
  SourceHarness k("image/jpeg", {{"resolution", "640x480"}}, kNegotiating);
  ASSERT_TRUE(k.play());
  g_autoptr(KelmMap) filter = kelm_sim_recorded_map("kelm_channel_get_resolutions", -1);
  expect_keys(filter, {u32("format", 2), str("legacy", "640x480")});
}

/* ---- Frame rate and the fixed keys of stream start -------------------------- */

TEST_F(NegotiationTest, FixedFrameRateIsSentAsDouble) {
  SourceHarness k(RAW ",width=640,height=480,framerate=30000/1001", {}, kNegotiating);
  ASSERT_TRUE(k.play());
  g_autoptr(KelmMap) map = stream_map();
  expect_keys(map, {dbl("framerate", 29.97002997002997)});
}

struct StartCase {
  const char *name;
  const char *shared;
  std::vector<Key> keys;
};
PRINT_ROW_AS_NAME(StartCase)

class StartKeys : public NegotiationTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartKeys, StreamMap) {
  SourceHarness k(H264, {{"is-shared-stream", GetParam().shared}}, kNegotiating);
  ASSERT_TRUE(k.play());
  g_autoptr(KelmMap) map = stream_map();
  expect_keys(map, GetParam().keys);
}

const StartCase start_cases[] = {
    {"shared_default",
     "true",
     {u32("buffer.strategy", 4), boolean("frame.chunks", TRUE), u32("timestamp.type", 1),
      boolean("socket.blocking", FALSE), absent("dynamic.bitrate"), absent("dynamic.compression"),
      absent("dynamic.force"), absent("dynamic.framerate"), absent("dynamic.gop"),
      absent("dynamic.trimflow")}},
    {"not_shared",
     "false",
     {u32("buffer.strategy", 4), boolean("frame.chunks", TRUE), u32("timestamp.type", 1),
      boolean("socket.blocking", FALSE), boolean("dynamic.bitrate", TRUE),
      boolean("dynamic.compression", TRUE), boolean("dynamic.force", TRUE),
      boolean("dynamic.framerate", TRUE), boolean("dynamic.gop", TRUE),
      boolean("dynamic.trimflow", TRUE)}},
};

INSTANTIATE_TEST_SUITE_P(Sharing, StartKeys, ::testing::ValuesIn(start_cases),
                         [](const auto &info) { return std::string(info.param.name); });

/* User keys reach the stream map through the merge; the format overrides
 * whatever the user map holds. */
TEST_F(NegotiationTest, DefaultPropertiesSendNoUserKeys) {
  SourceHarness k(H264, {}, kNegotiating);
  ASSERT_TRUE(k.play());
  g_autoptr(KelmMap) map = stream_map();
  expect_keys(map, {absent("compression"), absent("channel"), absent("rotation"), absent("rc.mode"),
                    absent("bitrate")});
}

/* ---- Caps completion and "stream-id" --------------------------------------- */

struct CompletionCase {
  const char *name;
  const char *sink_caps;
  std::vector<Prop> props;
  gint width, height; /* negotiated size */
  gint fps_n, fps_d;  /* negotiated frame rate */
};
PRINT_ROW_AS_NAME(CompletionCase)

class CapsCompletion : public NegotiationTest,
                       public ::testing::WithParamInterface<CompletionCase> {};

/* The channel runs at 25 fps, so a completed frame rate is told apart from
 * the default fixation of an open one. */
TEST_P(CapsCompletion, OpenFieldsFromStreamInformation) {
  const CompletionCase &c = GetParam();
  load_channel("\"framerate\": 25.0");
  SourceHarness k(c.sink_caps, c.props, kNegotiating);
  ASSERT_TRUE(k.play());

  g_autoptr(GstCaps) caps = k.caps();
  ASSERT_NE(caps, nullptr);
  const CapsGeometry g = geometry_of(caps);
  EXPECT_EQ(g.width, c.width);
  EXPECT_EQ(g.height, c.height);
  EXPECT_EQ(g.fps_n, c.fps_n);
  EXPECT_EQ(g.fps_d, c.fps_d);
  EXPECT_EQ(k.state().width(), c.width);
  EXPECT_EQ(k.state().height(), c.height);
}

const CompletionCase completion_cases[] = {
    /* Size and frame rate open: both from the stream. */
    {"all_open", RAW, {{"resolution", "800x600"}}, 800, 600, 25, 1},
    /* A fixed width with an open height: both are taken from the stream. */
    {"width_fixed_height_open", RAW ",width=640", {{"resolution", "640x480"}}, 640, 480, 25, 1},
    /* A fixed frame rate stays. */
    {"framerate_fixed", RAW ",framerate=15/1", {{"resolution", "800x600"}}, 800, 600, 15, 1},
    /* A fixed size stays. */
    {"size_fixed", RAW ",width=320,height=240", {}, 320, 240, 25, 1},
};

INSTANTIATE_TEST_SUITE_P(Fields, CapsCompletion, ::testing::ValuesIn(completion_cases),
                         [](const auto &info) { return std::string(info.param.name); });

/* Open caps take exactly what the running stream reports. */
TEST_F(NegotiationTest, CompletedSizeIsTheStreamsOwn) {
  SourceHarness k(RAW ",framerate=30/1", {}, kNegotiating);
  ASSERT_TRUE(k.play());
  g_autoptr(KelmStream) stream = kelm_sim_last_stream(1);
  ASSERT_NE(stream, nullptr);
  g_autoptr(KelmMap) info = kelm_stream_get_info(stream, nullptr);
  ASSERT_NE(info, nullptr);
  g_autoptr(GstCaps) caps = k.caps();
  const GstStructure *s = gst_caps_get_structure(caps, 0);
  gint width = 0, height = 0;
  ASSERT_TRUE(gst_structure_get_int(s, "width", &width));
  ASSERT_TRUE(gst_structure_get_int(s, "height", &height));
  EXPECT_EQ(guint32(width), kelm_map_get_uint32(info, "width", 0));
  EXPECT_EQ(guint32(height), kelm_map_get_uint32(info, "height", 0));
  EXPECT_GT(width, 0);
}

/* One "stream-id" per created stream, carrying the stream's id. */
TEST_F(NegotiationTest, StreamIdOncePerStream) {
  SourceHarness k(RAW_720, {}, kNegotiating);
  ASSERT_TRUE(k.play());
  ASSERT_EQ(k.stream_ids().size(), 1u);
  {
    g_autoptr(KelmStream) stream = kelm_sim_last_stream(1);
    EXPECT_EQ(k.stream_ids()[0].id, kelm_stream_get_id(stream));
  }
  ASSERT_TRUE(k.restart(GST_STATE_READY));
  ASSERT_EQ(k.stream_ids().size(), 2u);
  g_autoptr(KelmStream) stream = kelm_sim_last_stream(1);
  EXPECT_EQ(k.stream_ids()[1].id, kelm_stream_get_id(stream));
  EXPECT_NE(k.stream_ids()[1].id, k.stream_ids()[0].id);
  EXPECT_EQ(k.stream_ids()[1].width, 1280u);
  EXPECT_EQ(k.stream_ids()[1].height, 720u);
}

} /* namespace */
