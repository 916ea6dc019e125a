/* Rolling recording and HLS: splitmuxsink (also inside hlssink2) cuts files
 * of a set duration by asking the source for a key frame at the running
 * time the next file starts.  On a camera whose own key frames come every
 * 10 s, the files are as long as asked, as ffprobe (Debian's ffmpeg) reads
 * them.  At the camera's own key-frame interval (a second) each request
 * falls on one of the camera's key frames: it is answered by the first frame
 * at its time, without restarting the camera's GOP where that frame is the
 * camera's own key frame; beside it, the same recording of videotestsrc
 * through x264enc. */
#include <gst/video/video-event.h>
#include <glib/gstdio.h>

#include <cmath>
#include <cstring>
#include <mutex>

#include "e2e-test.h"

namespace {

/* The container's duration in seconds as ffprobe reads it, or -1. */
double probe_duration(const std::string &path, std::string &error) {
  /* `timeout` bounds the run: a stuck ffprobe fails the test, never hangs it. */
  const gchar *argv[] = {
      "timeout",         "60",  "ffprobe", "-v",         "error", "-show_entries",
      "format=duration", "-of", "csv=p=0", path.c_str(), nullptr};
  g_autofree gchar *out = nullptr;
  g_autofree gchar *err_text = nullptr;
  g_autoptr(GError) err = nullptr;
  gint status = 0;
  if (!g_spawn_sync(nullptr, const_cast<gchar **>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                    nullptr, &out, &err_text, &status, &err) ||
      !g_spawn_check_wait_status(status, &err)) {
    error = std::string("ffprobe: ") + (err ? err->message : "failed") + ": " +
            (err_text ? err_text : "");
    return -1;
  }
  return g_ascii_strtod(out, nullptr);
}

struct RecorderCase {
  const char *name;
  const char *sink;    /* the recorder, writing dir/<pattern> */
  const char *pattern; /* file names, numbered from 0 */
};

void PrintTo(const RecorderCase &c, std::ostream *os) { *os << c.name; }

const RecorderCase recorder_cases[] = {
    {"splitmuxsink",
     "splitmuxsink max-size-time=2000000000 send-keyframe-requests=true location=", "part%02d.mp4"},
    /* HLS segments: splitmuxsink inside, MPEG-TS parts. */
    {"hlssink2", "hlssink2 target-duration=2 max-files=0 playlist-location=PLAYLIST location=",
     "segment%05d.ts"},
};

class Recorder : public SimTest, public ::testing::WithParamInterface<RecorderCase> {};

/* 7 s of a 30 fps camera (key frame interval 300) into 2 s parts: every
 * part but the last lasts 2 s (up to two frames more: the key frame is the
 * first one captured after the cut, or the one after it), the last holds
 * the rest, and together they hold every frame. */
TEST_P(Recorder, PartsOfTheAskedDurationFromALongGop) {
  const RecorderCase &c = GetParam();
  constexpr int kFrames = 210;
  e2e::TempDir dir;
  e2e::Pipeline p;
  std::string error;
  std::string sink = c.sink;
  const size_t playlist = sink.find("PLAYLIST");
  if (playlist != std::string::npos) sink.replace(playlist, 8, dir.file("playlist.m3u8"));
  const std::string description =
      "kelmsrc keyframe-interval=300 num-buffers=" + std::to_string(kFrames) +
      " ! video/x-h264,stream-format=avc,alignment=au,width=320,height=240,framerate=30/1"
      " ! h264parse ! " +
      sink + dir.file(c.pattern);
  ASSERT_TRUE(p.launch(description, error)) << error << "\n" << description;
  {
    g_autoptr(GstMessage) end = p.wait_end();
    ASSERT_NE(end, nullptr) << "no EOS: the recording did not finish";
    ASSERT_EQ(GST_MESSAGE_TYPE(end), GST_MESSAGE_EOS);
  }
  p.stop();

  std::vector<double> durations;
  int frames = 0;
  for (int i = 0;; ++i) {
    g_autofree gchar *name = g_strdup_printf(c.pattern, i);
    const std::string path = dir.file(name);
    if (!g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) break;
    const double duration = probe_duration(path, error);
    ASSERT_GE(duration, 0.0) << error;
    durations.push_back(duration);
    e2e::ProbeResult probe;
    ASSERT_TRUE(e2e::ffprobe(path, probe, error)) << error;
    EXPECT_EQ(probe.codec, "h264") << name;
    frames += probe.frames;
  }
  std::string text;
  for (double d : durations) text += std::to_string(d) + " ";
  ASSERT_GE(durations.size(), 4u) << "part durations: " << text;
  for (size_t i = 0; i + 1 < durations.size(); ++i) {
    EXPECT_GE(durations[i], 1.99) << "part " << i << " of " << text;
    EXPECT_LE(durations[i], 2.1) << "part " << i << " of " << text;
  }
  EXPECT_LE(durations.back(), 2.1) << text;
  EXPECT_EQ(frames, kFrames) << text;
}

INSTANTIATE_TEST_SUITE_P(Recording, Recorder, ::testing::ValuesIn(recorder_cases),
                         [](const auto &info) { return std::string(info.param.name); });

/* ---- At the camera's own key-frame interval ---------------------------------- */

/* What left kelmsrc's source pad: buffers and downstream force-key-unit
 * events, in order. */
struct Item {
  bool buffer;
  bool key;
  GstClockTime time; /* buffer: PTS (running time here); event: the running time asked for */
};

class Flow {
 public:
  explicit Flow(GstElement *element) : pad_(gst_element_get_static_pad(element, "src")) {
    gst_pad_add_probe(
        pad_, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
        record, this, nullptr);
  }
  ~Flow() { gst_object_unref(pad_); }
  std::vector<Item> items() {
    std::lock_guard<std::mutex> hold(lock_);
    return items_;
  }

 private:
  static GstPadProbeReturn record(GstPad *, GstPadProbeInfo *info, gpointer data) {
    Flow *self = static_cast<Flow *>(data);
    Item item{};
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
      GstBuffer *b = GST_PAD_PROBE_INFO_BUFFER(info);
      item = {true, !GST_BUFFER_FLAG_IS_SET(b, GST_BUFFER_FLAG_DELTA_UNIT), GST_BUFFER_PTS(b)};
    } else {
      GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
      if (!gst_video_event_is_force_key_unit(event)) return GST_PAD_PROBE_OK;
      item.buffer = false;
      gst_video_event_parse_downstream_force_key_unit(event, nullptr, nullptr, &item.time, nullptr,
                                                      nullptr);
    }
    std::lock_guard<std::mutex> hold(self->lock_);
    self->items_.push_back(item);
    return GST_PAD_PROBE_OK;
  }
  GstPad *pad_;
  std::mutex lock_;
  std::vector<Item> items_;
};

struct OwnIntervalCase {
  const char *name;
  const char *source; /* ends in caps; "src" names kelmsrc */
  const char *sink;
  const char *pattern;
  bool reference; /* videotestsrc with x264enc: exact time stamps */
  /* Byte-stream parts cut on the camera's own key frames need the headers
   * repeated: only a requested key frame brings them by itself. */
  const char *parse;
};

void PrintTo(const OwnIntervalCase &c, std::ostream *os) { *os << c.name; }

constexpr const char *kCameraOwn =
    "kelmsrc name=src num-buffers=150"
    " ! video/x-h264,stream-format=avc,alignment=au,width=320,height=240,framerate=30/1";
constexpr const char *kReference =
    "videotestsrc is-live=true num-buffers=150 ! video/x-raw,width=320,height=240,framerate=30/1"
    " ! x264enc key-int-max=30 tune=zerolatency speed-preset=ultrafast";

const OwnIntervalCase own_interval_cases[] = {
    {"splitmuxsink", kCameraOwn,
     "splitmuxsink max-size-time=2000000000 send-keyframe-requests=true location=", "part%02d.mp4",
     false, "h264parse"},
    {"hlssink2", kCameraOwn,
     "hlssink2 target-duration=2 max-files=0 playlist-location=PLAYLIST location=",
     "segment%05d.ts", false, "h264parse config-interval=-1"},
    {"splitmuxsink_reference", kReference,
     "splitmuxsink max-size-time=2000000000 send-keyframe-requests=true location=", "part%02d.mp4",
     true, "h264parse"},
};

class OwnInterval : public SimTest, public ::testing::WithParamInterface<OwnIntervalCase> {};

/* 5 s at the camera's own key-frame interval (30 frames) into 2 s parts.
 * Every key frame that answers a request is the first frame at its time,
 * unless the camera was asked only after that frame's capture (a machine
 * too slow to ask in time), and then the first one captured after the
 * call.  The parts hold every frame, each (but the last) one or two of the
 * camera's GOPs within a frame: splitmuxsink closes a part a GOP early when
 * two GOPs of capture times add up to a little more than 2 s.  The
 * reference's time stamps are exact, and its parts last 2 s. */
TEST_P(OwnInterval, KeyFramesOnTime) {
  const OwnIntervalCase &c = GetParam();
  constexpr int kFrames = 150;
  constexpr double kFrame = 1.0 / 30;
  KeyFrameCalls calls;
  e2e::TempDir dir;
  e2e::Pipeline p;
  std::string error;
  std::string sink = c.sink;
  const size_t playlist = sink.find("PLAYLIST");
  if (playlist != std::string::npos) sink.replace(playlist, 8, dir.file("playlist.m3u8"));
  const std::string description =
      std::string(c.source) + " ! " + c.parse + " ! " + sink + dir.file(c.pattern);
  ASSERT_TRUE(p.launch(description, error)) << error << "\n" << description;
  std::unique_ptr<Flow> flow;
  if (!c.reference) flow = std::make_unique<Flow>(p.element("src"));
  const GstClockTime base = gst_element_get_base_time(p.get());
  {
    g_autoptr(GstMessage) end = p.wait_end();
    ASSERT_NE(end, nullptr) << "no EOS: the recording did not finish";
    ASSERT_EQ(GST_MESSAGE_TYPE(end), GST_MESSAGE_EOS);
  }
  p.stop();

  std::vector<double> durations;
  int frames = 0;
  for (int i = 0;; ++i) {
    g_autofree gchar *name = g_strdup_printf(c.pattern, i);
    const std::string path = dir.file(name);
    if (!g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) break;
    const double duration = probe_duration(path, error);
    ASSERT_GE(duration, 0.0) << error;
    durations.push_back(duration);
    e2e::ProbeResult probe;
    ASSERT_TRUE(e2e::ffprobe(path, probe, error)) << error;
    frames += probe.frames;
  }
  std::string text;
  for (double d : durations) text += std::to_string(d) + " ";
  ASSERT_GE(durations.size(), 3u) << "part durations: " << text;
  EXPECT_EQ(frames, kFrames) << text;
  for (size_t i = 0; i + 1 < durations.size(); ++i) {
    if (c.reference) {
      EXPECT_NEAR(durations[i], 2.0, 0.001) << "part " << i << " of " << text;
      continue;
    }
    const double gops = std::round(durations[i]);
    EXPECT_TRUE(gops == 1 || gops == 2) << "part " << i << " of " << text;
    EXPECT_NEAR(durations[i], gops, kFrame + 0.005) << "part " << i << " of " << text;
  }
  if (c.reference) return;

  const std::vector<Item> items = flow->items();
  std::vector<GstClockTime> asked;
  for (GstClockTime t : calls.times()) asked.push_back(t - base);
  int answered = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].buffer) continue;
    const GstClockTime wanted = items[i].time;
    ASSERT_TRUE(i + 1 < items.size() && items[i + 1].buffer && items[i + 1].key)
        << "no key frame after the force-key-unit event " << i;
    const GstClockTime key = items[i + 1].time;
    ++answered;
    EXPECT_GE(key, wanted) << "a key frame before the time asked for";
    /* The first frame at the time, and what the camera could still make
     * a key frame when asked after it. */
    GstClockTime first_at = key;
    for (size_t j = i; j-- > 0 && !(items[j].buffer && items[j].key);)
      if (items[j].buffer && items[j].time >= wanted) first_at = items[j].time;
    if (first_at == key) continue;
    GstClockTime call = GST_CLOCK_TIME_NONE;
    for (GstClockTime t : asked)
      if (t >= first_at && t < key) call = t;
    EXPECT_NE(call, GST_CLOCK_TIME_NONE)
        << "the key frame at " << key << " is not the first at " << wanted << " (" << first_at
        << "), and the camera was not asked too late for that one";
  }
  EXPECT_GE(answered, 2) << text;
}

INSTANTIATE_TEST_SUITE_P(Recording, OwnInterval, ::testing::ValuesIn(own_interval_cases),
                         [](const auto &info) { return std::string(info.param.name); });

} /* namespace */
