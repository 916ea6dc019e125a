// Rolling recording: splitmuxsink cuts files of a set duration by asking
// the source for a key frame at the running time the next file starts.  On
// a camera whose own key frames come every 10 s, the files are as long as
// asked, as ffprobe (Debian's ffmpeg) reads them.
#include <glib/gstdio.h>

#include <algorithm>
#include <cstdlib>

#include "e2e-test.h"

namespace {

// The container's duration in seconds as ffprobe reads it, or -1.
double probe_duration(const std::string &path, std::string &error) {
  // `timeout` bounds the run: a stuck ffprobe fails the test, never hangs it.
  const gchar *argv[] = {"timeout", "60", "ffprobe", "-v", "error", "-show_entries",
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

class Splitmux : public SimTest {};

// 7 s of a 30 fps camera (key frame interval 300) into 2 s MP4 parts: every
// part but the last lasts 2 s (up to a frame more: the key frame is the
// first one captured after the cut), the last holds the rest, and together
// they hold every frame.
TEST_F(Splitmux, PartsOfTheAskedDurationFromALongGop) {
  constexpr int kFrames = 210;
  e2e::TempDir dir;
  e2e::Pipeline p;
  std::string error;
  const std::string description =
      "kelmsrc keyframe-interval=300 num-buffers=" + std::to_string(kFrames) +
      " ! video/x-h264,stream-format=avc,alignment=au,width=320,height=240,framerate=30/1"
      " ! h264parse ! splitmuxsink max-size-time=2000000000 send-keyframe-requests=true"
      " location=" + dir.file("part%02d.mp4");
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
    g_autofree gchar *name = g_strdup_printf("part%02d.mp4", i);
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

}  // namespace
