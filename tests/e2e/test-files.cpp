/* Recordings: kelmsrc through the parser into Debian's MP4, Matroska and
 * WebM muxers and a file, ended by num-buffers; ffprobe (Debian's ffmpeg)
 * then reads the file with the right codec, size and frame count. */
#include "e2e-test.h"

namespace {

constexpr int kFrames = 30;

struct RecordCase {
  const char *name;
  const char *caps;  /* media type and format fields; size and rate added */
  const char *chain; /* parser, muxer and anything between them */
  const char *file;  /* name of the recording */
  const char *codec; /* ffprobe's codec_name */
  int width, height;
};

void PrintTo(const RecordCase &c, std::ostream *os) { *os << c.name; }

std::string caps_of(const char *caps, int width, int height) {
  return std::string(caps) + ",width=" + std::to_string(width) +
         ",height=" + std::to_string(height) + ",framerate=30/1";
}

/* Records kFrames frames into dir/c.file and checks what ffprobe reads. */
void record_and_probe(const RecordCase &c, const char *sink_options = "") {
  e2e::TempDir dir;
  const std::string path = dir.file(c.file);
  e2e::Pipeline p;
  std::string error;
  const std::string description = "kelmsrc num-buffers=" + std::to_string(kFrames) + " ! " +
                                  caps_of(c.caps, c.width, c.height) + " ! " + c.chain +
                                  " ! filesink " + sink_options + " location=" + path;
  ASSERT_TRUE(p.launch(description, error)) << error << "\n" << description;
  {
    g_autoptr(GstMessage) end = p.wait_end();
    ASSERT_NE(end, nullptr) << "no EOS: the recording did not finish";
    ASSERT_EQ(GST_MESSAGE_TYPE(end), GST_MESSAGE_EOS);
  }
  p.stop(); /* the muxer has written its index at EOS; the file is closed */

  e2e::ProbeResult probe;
  ASSERT_TRUE(e2e::ffprobe(path, probe, error)) << error;
  EXPECT_EQ(probe.codec, c.codec);
  EXPECT_EQ(probe.width, c.width);
  EXPECT_EQ(probe.height, c.height);
  EXPECT_EQ(probe.frames, kFrames);
}

class Record : public SimTest, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(Record, FfprobeReadsCodecSizeAndFrameCount) { record_and_probe(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Containers, Record,
    ::testing::Values(
        RecordCase{"h264_mp4", "video/x-h264,stream-format=avc,alignment=au", "h264parse ! mp4mux",
                   "kelm.mp4", "h264", 320, 240},
        RecordCase{"h264_mp4_640x480", "video/x-h264,stream-format=avc,alignment=au",
                   "h264parse ! mp4mux", "kelm.mp4", "h264", 640, 480},
        RecordCase{"h264_mkv", "video/x-h264,stream-format=avc,alignment=au",
                   "h264parse ! matroskamux", "kelm.mkv", "h264", 320, 240},
        RecordCase{"h265_mp4", "video/x-h265,stream-format=hvc1,alignment=au", "h265parse ! mp4mux",
                   "kelm.mp4", "hevc", 320, 240},
        RecordCase{"h265_mkv", "video/x-h265,stream-format=hvc1,alignment=au",
                   "h265parse ! matroskamux", "kelm.mkv", "hevc", 320, 240},
        RecordCase{"av1_mp4", "video/x-av1", "av1parse ! mp4mux", "kelm.mp4", "av1", 320, 240},
        RecordCase{"av1_mkv", "video/x-av1", "av1parse ! matroskamux", "kelm.mkv", "av1", 320, 240},
        RecordCase{"av1_webm", "video/x-av1", "av1parse ! webmmux", "kelm.webm", "av1", 320, 240},
        RecordCase{"jpeg_mkv", "image/jpeg", "jpegparse ! matroskamux", "kelm.mkv", "mjpeg", 640,
                   480},
        RecordCase{"nv12_mkv", "video/x-raw,format=NV12",
                   "videoconvert ! video/x-raw,format=I420 ! matroskamux", "kelm.mkv", "rawvideo",
                   320, 240},
        RecordCase{"gray8_mkv", "video/x-raw,format=GRAY8", "matroskamux", "kelm.mkv", "rawvideo",
                   320, 240}),
    [](const auto &info) { return std::string(info.param.name); });

/* Every JPEG frame into a file of its own: each is one picture of the size. */
using Snapshots = SimTest;

TEST_F(Snapshots, JpegFramesIntoMultifilesink) {
  e2e::TempDir dir;
  e2e::Pipeline p;
  std::string error;
  const std::string description = "kelmsrc num-buffers=" + std::to_string(kFrames) + " ! " +
                                  caps_of("image/jpeg", 320, 240) +
                                  " ! multifilesink location=" + dir.file("frame-%03d.jpg");
  ASSERT_TRUE(p.launch(description, error)) << error;
  {
    g_autoptr(GstMessage) end = p.wait_end();
    ASSERT_NE(end, nullptr);
    ASSERT_EQ(GST_MESSAGE_TYPE(end), GST_MESSAGE_EOS);
  }
  p.stop();
  for (int i = 0; i < kFrames; ++i) {
    g_autofree gchar *name = g_strdup_printf("frame-%03d.jpg", i);
    e2e::ProbeResult probe;
    ASSERT_TRUE(e2e::ffprobe(dir.file(name), probe, error)) << name << ": " << error;
    EXPECT_EQ(probe.codec, "mjpeg") << name;
    EXPECT_EQ(probe.width, 320) << name;
    EXPECT_EQ(probe.height, 240) << name;
    EXPECT_EQ(probe.frames, 1) << name;
  }
  g_autofree gchar *beyond = g_strdup_printf("frame-%03d.jpg", kFrames);
  EXPECT_FALSE(g_file_test(dir.file(beyond).c_str(), G_FILE_TEST_EXISTS));
}

/* The element's buffers wrap the camera's own (a pool of five in the
 * simulated camera) and are given back only when downstream drops them.
 * A muxer fed straight from kelmsrc keeps the zero-copy buffers, and
 * filesink collects up to 64 KiB of them before it writes: with frames
 * smaller than a fifth of that, every camera buffer would end up held.  The
 * element copies the frame that would leave the camera without a free
 * buffer, so the recordings finish with filesink as it comes, and with
 * "filesink buffer-mode=unbuffered" too. */
class RecordWithoutCopy : public SimTest, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(RecordWithoutCopy, FinishesWithBufferedFileSink) { record_and_probe(GetParam()); }

TEST_P(RecordWithoutCopy, FinishesWithUnbufferedFileSink) {
  record_and_probe(GetParam(), "buffer-mode=unbuffered");
}

INSTANTIATE_TEST_SUITE_P(Containers, RecordWithoutCopy,
                         ::testing::Values(RecordCase{"h264_mkv",
                                                      "video/x-h264,stream-format=avc,alignment=au",
                                                      "matroskamux", "kelm.mkv", "h264", 320, 240},
                                           RecordCase{"av1_mkv", "video/x-av1", "matroskamux",
                                                      "kelm.mkv", "av1", 320, 240},
                                           RecordCase{"jpeg_mkv", "image/jpeg", "matroskamux",
                                                      "kelm.mkv", "mjpeg", 320, 240}),
                         [](const auto &info) { return std::string(info.param.name); });

} /* namespace */
