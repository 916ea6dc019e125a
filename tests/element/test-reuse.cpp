/* One element used again: two or three runs of the same kelmsrc, with
 * properties set or the stream steered in between, and what each run gave
 * the library (the stream maps, the settings updates, the channels asked)
 * and downstream (the caps, the first buffer, the stream tags).  Also the
 * log line of a property set while a stream runs. */
#include "element-test.h"

namespace {

/* Channel 1 as ElementTest has it; channel 3 lists only 1280x720 and is a
 * "view" (so its stream tags carry no sensor matrix). */
constexpr const char *kTwoChannels =
    "{\"channels\": [{\"number\": 1, \"source\": \"scripted\"},"
    "                {\"number\": 3, \"source\": \"scripted\", \"type\": \"view\","
    "                 \"free_scaling\": false, \"resolutions\": [\"1280x720\"]}]}";

/* One run of the element. */
struct RunStep {
  std::vector<Prop> set_before;    /* properties set before the run */
  const char *validated;           /* "validated-resolution" read before it, or NULL */
  std::vector<Key> stream_keys;    /* in the run's stream map */
  const char *update;              /* "UpdateStreamSettings" sent while it runs, or NULL */
  std::vector<Key> update_keys;    /* what the library received for it */
  int width, height;               /* the negotiated caps */
  guint frame_channel;             /* a JPEG frame queued on it and pulled; 0 = none */
  bool sensor_transform;           /* the run's tags hold "sensor-transform" */
  std::vector<Prop> reads;         /* properties read after the run */
  const char *sink_caps = nullptr; /* the harness's caps from this run on; NULL: unchanged */
};

struct ReuseCase {
  const char *name;
  const char *scenario; /* NULL: ElementTest's */
  const char *caps;
  std::vector<Prop> props;
  std::vector<RunStep> runs;
};

void PrintTo(const ReuseCase &c, std::ostream *os) { *os << c.name; }

constexpr const char *kH264Open = "video/x-h264,stream-format=byte-stream,alignment=au";
constexpr const char *kH264 = kH264ByteStreamCaps;

/* clang-format off */
const ReuseCase reuse_cases[] = {
    /* The library's resolution goes to the stream as it is, and the caps
     * are the turned picture: the same in every run. */
    {"validated resolution with a quarter turn",
     nullptr,
     kJpegOpen,
     {{"resolution", "800x600"}, {"rotation", "90"}},
     {{{}, "800x600", {u32("width", 800), u32("height", 600)}, nullptr, {}, 600, 800, 1, true, {}},
      {{}, nullptr, {u32("width", 800), u32("height", 600)}, nullptr, {}, 600, 800, 1, true, {}},
      {{}, "800x600", {u32("width", 800), u32("height", 600)}, nullptr, {}, 600, 800, 1, true,
       {}}}},
    /* Lookup, stream and tags follow the channel. */
    {"another channel between runs",
     kTwoChannels,
     kJpegOpen,
     {{"resolution", "vga"}},
     {{{}, "640x480", {absent("channel"), u32("width", 640)}, nullptr, {}, 640, 480, 1, true, {}},
      {{{"channel", "3"}},
       "1280x720",
       {u32("channel", 3), u32("width", 1280), u32("height", 720)},
       nullptr,
       {},
       1280,
       720,
       3,
       false,
       {}}}},
    {"channel 0 is channel 1 in every run",
     nullptr,
     kJpegCaps,
     {{"channel", "0"}},
     {{{}, nullptr, {u32("channel", 1)}, nullptr, {}, 640, 480, 1, true, {{"channel", "0"}}},
      {{}, nullptr, {u32("channel", 1)}, nullptr, {}, 640, 480, 1, true, {}}}},
    {"crop 0x0 is no crop",
     nullptr,
     kJpegCaps,
     {{"crop-pos-x", "0"}, {"crop-pos-y", "0"}, {"crop-width", "0"}, {"crop-height", "0"}},
     {{{}, nullptr, {absent("crop.width"), absent("crop.height")}, nullptr, {}, 640, 480, 1, true,
       {}},
      {{{"crop-width", "320"}, {"crop-height", "240"}},
       nullptr,
       {u32("width", 640), u32("height", 480), u32("crop.width", 320), u32("crop.height", 240)},
       nullptr,
       {},
       640,
       480,
       1,
       true,
       {}}}},
    /* Without a mode the maximum only changes the reading: a maximum alone
     * would fail the next start. */
    {"max bitrate update without a mode",
     nullptr,
     kH264,
     {{"is-shared-stream", "false"}},
     {{{}, nullptr, {absent("bitrate")}, "UpdateStreamSettings, videomaxbitrate=(int)3000",
       {u32("bitrate", 3000000)}, 640, 480, 0, false, {{"bitrate-max", "3000"}}},
      {{}, nullptr, {absent("bitrate"), absent("rc.max_bitrate")}, nullptr, {}, 640, 480, 0, false,
       {{"bitrate-max", "3000"}}}}},
    {"max bitrate update in mbr",
     nullptr,
     kH264,
     {{"is-shared-stream", "false"}, {"bitrate-mode", "mbr"}, {"bitrate-max", "2000"}},
     {{{}, nullptr, {u32("bitrate", 2000000)}, "UpdateStreamSettings, videomaxbitrate=(int)3000",
       {u32("bitrate", 3000000)}, 640, 480, 0, false, {{"bitrate-max", "3000"}}},
      {{}, nullptr, {u32("rc.mode", 2), u32("bitrate", 3000000)}, nullptr, {}, 640, 480, 0, false,
       {}}}},
    /* abr takes its bit rate from "abr-max-bitrate". */
    {"max bitrate update in abr",
     nullptr,
     kH264,
     {{"is-shared-stream", "false"}, {"bitrate-mode", "abr"}, {"abr-max-bitrate", "800"}},
     {{{}, nullptr, {u32("bitrate", 800000)}, "UpdateStreamSettings, videomaxbitrate=(int)3000",
       {u32("bitrate", 3000000)}, 640, 480, 0, false,
       {{"abr-max-bitrate", "3000"}, {"bitrate-max", "0"}}},
      {{}, nullptr, {u32("rc.mode", 3), u32("bitrate", 3000000)}, nullptr, {}, 640, 480, 0, false,
       {}}}},
    /* Start and update send the same saturated value, which is no "not set". */
    {"saturated maximum",
     nullptr,
     kH264,
     {{"is-shared-stream", "false"}, {"bitrate-mode", "mbr"}, {"bitrate-max", "5000000"}},
     {{{}, nullptr, {u32("bitrate", 4294967294u)},
       "UpdateStreamSettings, videomaxbitrate=(int)5000000", {u32("bitrate", 4294967294u)}, 640,
       480, 0, false, {{"bitrate-max", "5000000"}}},
      {{}, nullptr, {u32("bitrate", 4294967294u)}, nullptr, {}, 640, 480, 0, false, {}}}},
    /* Each start takes its bit rate from the mode it runs in; nothing of an
     * earlier mode stays behind. */
    {"bit rate of each run's mode",
     nullptr,
     kH264,
     {{"bitrate-mode", "mbr"}, {"bitrate-max", "2500"}},
     {{{}, nullptr, {u32("rc.mode", 2), u32("bitrate", 2500000), absent("rc.max_bitrate")},
       nullptr, {}, 640, 480, 0, false, {{"bitrate-max", "2500"}}},
      {{{"bitrate-mode", "vbr"}}, nullptr, {u32("rc.mode", 1), absent("bitrate")}, nullptr, {},
       640, 480, 0, false, {}},
      {{{"bitrate-mode", "abr"}, {"abr-max-bitrate", "800"}}, nullptr,
       {u32("rc.mode", 3), u32("bitrate", 800000), absent("abr.max_bitrate")}, nullptr, {}, 640,
       480, 0, false, {}}}},
    {"updated GOP length and strength reach the next stream",
     nullptr,
     kH264,
     {{"is-shared-stream", "false"}},
     {{{}, nullptr, {absent("gop_length")},
       "UpdateStreamSettings, videokeyframeinterval=(int)60, t-strength=(int)5",
       {u32("gop_length", 60), u32("trim.strength", 5)}, 640, 480, 0, false,
       {{"keyframe-interval", "60"}, {"t-strength", "40"}}},
      {{}, nullptr, {u32("gop_length", 60), u32("trim.strength", 5)}, nullptr, {}, 640, 480, 0,
       false, {}}}},
    /* The stream size of one run is not the next run's. */
    {"caps size then open caps",
     nullptr,
     kH264,
     {{"resolution", "320x240"}},
     {{{}, nullptr, {u32("width", 640), u32("height", 480)}, nullptr, {}, 640, 480, 0, false, {}},
      {{}, nullptr, {u32("width", 320), u32("height", 240)}, nullptr, {}, 320, 240, 0, false, {},
       kH264Open}}},
};
/* clang-format on */

class Reuse : public ElementTest, public testing::WithParamInterface<ReuseCase> {};

/* The last tag list the harness received so far (events drained), or NULL. */
GstTagList *last_tags(GstHarness *h) {
  GstTagList *tags = nullptr;
  while (GstEvent *event = gst_harness_try_pull_event(h)) {
    if (GST_EVENT_TYPE(event) == GST_EVENT_TAG) {
      GstTagList *list;
      gst_event_parse_tag(event, &list);
      if (tags) gst_tag_list_unref(tags);
      tags = gst_tag_list_ref(list);
    }
    gst_event_unref(event);
  }
  return tags;
}

TEST_P(Reuse, EachRunAsIfItWereTheFirst) {
  const ReuseCase &c = GetParam();
  if (c.scenario) {
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(kelm_sim_load_scenario(c.scenario, &error)) << error->message;
  }
  SourceHarness source(c.caps, c.props);
  for (size_t i = 0; i < c.runs.size(); ++i) {
    const RunStep &run = c.runs[i];
    SCOPED_TRACE("run " + std::to_string(i + 1));
    source.stop();
    if (run.sink_caps) gst_harness_set_sink_caps_str(source.harness(), run.sink_caps);
    source.set(run.set_before);
    if (run.validated) {
      EXPECT_EQ(source.get("validated-resolution"), run.validated);
    }
    g_autoptr(GstTagList) stale = last_tags(source.harness());

    ASSERT_TRUE(source.play()) << "negotiation failed";
    g_autoptr(KelmMap) map = stream_map();
    expect_keys(map, run.stream_keys);
    g_autoptr(GstCaps) caps = source.negotiated_caps();
    const GstStructure *s = gst_caps_get_structure(caps, 0);
    gint width = 0, height = 0;
    gst_structure_get_int(s, "width", &width);
    gst_structure_get_int(s, "height", &height);
    EXPECT_EQ(width, run.width);
    EXPECT_EQ(height, run.height);

    if (run.update) {
      const guint updates = kelm_sim_call_count("kelm_stream_set_settings");
      EXPECT_TRUE(gst_harness_push_upstream_event(
          source.harness(), gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM,
                                                 gst_structure_from_string(run.update, nullptr))));
      ASSERT_EQ(kelm_sim_call_count("kelm_stream_set_settings"), updates + 1);
      g_autoptr(KelmMap) update = recorded("kelm_stream_set_settings");
      expect_keys(update, run.update_keys);
    }
    if (run.frame_channel) {
      ASSERT_NO_FATAL_FAILURE(queue_jpeg_frame(run.frame_channel));
      GstBuffer *buffer = nullptr;
      run_bounded("pulling the first buffer", [&] { buffer = gst_harness_pull(source.harness()); });
      ASSERT_NE(buffer, nullptr) << "no buffer";
      gst_buffer_unref(buffer);
      g_autoptr(GstTagList) tags = last_tags(source.harness());
      ASSERT_NE(tags, nullptr) << "no stream tags";
      gchar *matrix = nullptr;
      EXPECT_EQ(gst_tag_list_get_string(tags, "sensor-transform", &matrix),
                gboolean(run.sensor_transform));
      g_free(matrix);
      EXPECT_TRUE(gst_tag_list_get_string(tags, "transform", &matrix));
      g_free(matrix);
    }
    for (const Prop &p : run.reads) EXPECT_EQ(source.get(p.name), p.value) << p.name;
  }
  EXPECT_TRUE(source.errors().empty()) << source.errors()[0].text;
}

INSTANTIATE_TEST_SUITE_P(Element, Reuse, testing::ValuesIn(reuse_cases), RowName());

/* An input channel's tags ask the input of the channel's number: channel 0
 * asks input 1, as the stream and the lookup use channel 1. */
TEST_F(ElementTest, ChannelZeroAsksInputOne) {
  SourceHarness source(kJpegCaps, {{"channel", "0"}});
  ASSERT_TRUE(source.play());
  ASSERT_NO_FATAL_FAILURE(queue_jpeg_frame(1));
  GstBuffer *buffer = nullptr;
  run_bounded("pulling the first buffer", [&] { buffer = gst_harness_pull(source.harness()); });
  ASSERT_NE(buffer, nullptr);
  gst_buffer_unref(buffer);
  EXPECT_EQ(kelm_sim_recorded_number("kelm_input_new", -1), 1);
  EXPECT_EQ(kelm_sim_recorded_number("kelm_channel_get", -1), 1);
  EXPECT_TRUE(source.errors().empty());
}

/* ---- A property set while a stream runs ----------------------------------------- */

struct LogLine {
  GstDebugLevel level;
  GObject *object;
  std::string text;
};

class LogCapture {
 public:
  LogCapture() {
    gst_debug_set_threshold_for_name("kelmsrc", GST_LEVEL_INFO);
    gst_debug_add_log_function(record, this, nullptr);
  }
  ~LogCapture() {
    gst_debug_remove_log_function(record);
    gst_debug_set_threshold_for_name("kelmsrc", GST_LEVEL_NONE);
  }
  std::vector<LogLine> lines() {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&lock_);
    return lines_;
  }

 private:
  static void record(GstDebugCategory *category, GstDebugLevel level, const gchar *, const gchar *,
                     gint, GObject *object, GstDebugMessage *message, gpointer self) {
    if (g_strcmp0(gst_debug_category_get_name(category), "kelmsrc") != 0 || level != GST_LEVEL_INFO)
      return;
    LogCapture *capture = static_cast<LogCapture *>(self);
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&capture->lock_);
    capture->lines_.push_back({level, object, gst_debug_message_get(message)});
  }
  GMutex lock_{}; /* zeroed: a GMutex in zeroed memory needs no init */
  std::vector<LogLine> lines_;
};

/* INFO, on the element, for a property that acts only at the next start;
 * nothing before a stream runs, nothing for the timestamp mode (read at
 * every buffer), nothing for what an applied update mirrors. */
TEST_F(ElementTest, SetWhileStreamingSaysItWaitsForTheNextStart) {
  SourceHarness source(kJpegCaps, {{"is-shared-stream", "false"}});
  LogCapture log;
  source.set("compression", "40");
  ASSERT_TRUE(source.play());
  source.set("monolith-timestamp-mode", "true");
  ASSERT_TRUE(gst_harness_push_upstream_event(
      source.harness(),
      gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM,
                           gst_structure_new("UpdateStreamSettings", "compression", G_TYPE_INT, 50,
                                             "videomaxbitrate", G_TYPE_INT, 900, nullptr))));
  source.set("rotation", "90");
  const std::vector<LogLine> lines = log.lines();
  size_t said = 0;
  for (const LogLine &l : lines) {
    if (l.text.find("set while streaming") == std::string::npos) continue;
    ++said;
    EXPECT_EQ(l.object, G_OBJECT(source.element()));
    EXPECT_NE(l.text.find("\"rotation\""), std::string::npos) << l.text;
    EXPECT_NE(l.text.find("next start"), std::string::npos) << l.text;
  }
  EXPECT_EQ(said, 1u);
}

} /* namespace */
