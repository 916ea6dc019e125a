/* Rolling recording and HLS: splitmuxsink (also inside hlssink2) cuts files
 * of a set duration by asking the source for a key frame at the running
 * time the next file starts.  On a camera whose own key frames come every
 * 10 s, the files are as long as asked, as ffprobe (Debian's ffmpeg) reads
 * them. */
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

} /* namespace */
