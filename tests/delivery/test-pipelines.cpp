/* kelmsrc in real pipelines over the stand-in's generated (paced) source:
 * JPEG and NV12 decoded downstream, a JPEG snapshot written to a file, and a
 * stop with buffers still queued downstream. */
#include <ostream>
#include <gst/app/gstappsink.h>
#include <glib/gstdio.h>
#include <gst/video/video.h>

#include "delivery-test.h"

namespace {

constexpr GstClockTime kPullTimeout = 10 * GST_SECOND;

class PipelineTest : public SimTest {
 protected:
  void TearDown() override {
    if (pipeline_) {
      gst_element_set_state(pipeline_, GST_STATE_NULL);
      gst_object_unref(pipeline_);
    }
    SimTest::TearDown();
  }
  void launch(const std::string &description) {
    GError *error = nullptr;
    pipeline_ = gst_parse_launch(description.c_str(), &error);
    ASSERT_NE(pipeline_, nullptr) << error->message;
    ASSERT_NE(gst_element_set_state(pipeline_, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  }
  GstAppSink *sink() {
    GstElement *e = gst_bin_get_by_name(GST_BIN(pipeline_), "sink");
    gst_object_unref(e); /* the pipeline keeps it */
    return GST_APP_SINK(e);
  }
  /* The error or EOS message, waited for up to the pull time-out. */
  GstMessage *wait_end() {
    GstBus *bus = gst_element_get_bus(pipeline_);
    GstMessage *m = gst_bus_timed_pop_filtered(bus, kPullTimeout,
                                               GstMessageType(GST_MESSAGE_ERROR | GST_MESSAGE_EOS));
    gst_object_unref(bus);
    return m;
  }
  GstElement *pipeline_ = nullptr;
};

/* One JPEG picture of 640x480, made by GStreamer's own encoder. */
Bytes encoded_jpeg() {
  GstElement *p = gst_parse_launch(
      "videotestsrc num-buffers=1 ! video/x-raw,width=640,height=480 ! jpegenc ! "
      "appsink name=sink",
      nullptr);
  gst_element_set_state(p, GST_STATE_PLAYING);
  GstElement *sink = gst_bin_get_by_name(GST_BIN(p), "sink");
  GstSample *sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), kPullTimeout);
  Bytes out = sample ? buffer_bytes(gst_sample_get_buffer(sample)) : Bytes();
  if (sample) gst_sample_unref(sample);
  gst_object_unref(sink);
  gst_element_set_state(p, GST_STATE_NULL);
  gst_object_unref(p);
  return out;
}

struct StreamCase {
  const char *name;
  const char *caps;    /* between kelmsrc and the converter */
  const char *convert; /* jpegdec, videoconvert */
  guint32 frame_type;
};

/* gtest names the row instead of dumping its bytes. */
void PrintTo(const StreamCase &c, std::ostream *os) { *os << c.name; }

void expect_decoded_640x480(GstSample *sample) {
  GstVideoInfo info;
  ASSERT_TRUE(gst_video_info_from_caps(&info, gst_sample_get_caps(sample)));
  EXPECT_EQ(GST_VIDEO_INFO_WIDTH(&info), 640);
  EXPECT_EQ(GST_VIDEO_INFO_HEIGHT(&info), 480);
  EXPECT_EQ(GST_VIDEO_INFO_FORMAT(&info), GST_VIDEO_FORMAT_I420);
  EXPECT_EQ(gst_buffer_get_size(gst_sample_get_buffer(sample)), GST_VIDEO_INFO_SIZE(&info));
}

std::string stream_pipeline(const StreamCase &c, const char *kelmsrc) {
  return std::string(kelmsrc) + " ! " + c.caps + " ! " + c.convert +
         " ! video/x-raw,format=I420 ! appsink name=sink sync=false max-buffers=4";
}

class DecodedStreamTest : public PipelineTest, public ::testing::WithParamInterface<StreamCase> {};

/* Scripted frames captured one frame duration apart decode to pictures of
 * the negotiated size; in monolith mode their PTS are the capture times. */
TEST_P(DecodedStreamTest, ScriptedFramesDecodeWithFramePacedPts) {
  const StreamCase &c = GetParam();
  load_scenario(scripted_scenario());
  const Bytes picture =
      c.frame_type == KELM_FRAME_TYPE_JPEG ? encoded_jpeg() : Bytes(640 * 480 * 3 / 2, 0x80);
  ASSERT_FALSE(picture.empty());
  constexpr int kBuffers = 6;
  const guint64 kStartUs = later_capture_us(), kFrameUs = 33333;
  for (int i = 0; i < kBuffers; i++) {
    ScriptedFrame f;
    f.type = c.frame_type;
    f.timestamp = kStartUs + i * kFrameUs;
    f.page_align = true;
    f.chunks = {picture};
    queue_frame(f);
  }
  launch(stream_pipeline(c, "kelmsrc monolith-timestamp-mode=true"));
  for (int i = 0; i < kBuffers; i++) {
    GstSample *sample = gst_app_sink_try_pull_sample(sink(), kPullTimeout);
    ASSERT_NE(sample, nullptr) << "sample " << i;
    expect_decoded_640x480(sample);
    EXPECT_EQ(GST_BUFFER_PTS(gst_sample_get_buffer(sample)), (kStartUs + i * kFrameUs) * 1000)
        << "sample " << i;
    gst_sample_unref(sample);
  }
}

/* The paced generated source, timestamped in the default mode: decodable
 * pictures with growing PTS (capture times come from a real clock here, so
 * their spacing is only near the frame duration). */
TEST_P(DecodedStreamTest, GeneratedSourceDecodesWithGrowingPts) {
  launch(stream_pipeline(GetParam(), "kelmsrc"));
  GstClockTime previous = GST_CLOCK_TIME_NONE;
  for (int i = 0; i < 6; i++) {
    GstSample *sample = gst_app_sink_try_pull_sample(sink(), kPullTimeout);
    ASSERT_NE(sample, nullptr) << "sample " << i;
    expect_decoded_640x480(sample);
    const GstClockTime pts = GST_BUFFER_PTS(gst_sample_get_buffer(sample));
    ASSERT_TRUE(GST_CLOCK_TIME_IS_VALID(pts));
    if (GST_CLOCK_TIME_IS_VALID(previous)) {
      EXPECT_GT(pts, previous) << "sample " << i;
    }
    previous = pts;
    gst_sample_unref(sample);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, DecodedStreamTest,
    ::testing::Values(StreamCase{"jpeg", "image/jpeg,width=640,height=480,framerate=30/1",
                                 "jpegdec", KELM_FRAME_TYPE_JPEG},
                      StreamCase{"nv12",
                                 "video/x-raw,format=NV12,width=640,height=480,framerate=30/1",
                                 "videoconvert", KELM_FRAME_TYPE_YUV}),
    [](const auto &info) { return std::string(info.param.name); });

/* "jpeg-snapshot" ends the stream after one buffer; the file holds a JPEG
 * that decodes. */
TEST_F(PipelineTest, JpegSnapshotWritesOneDecodablePicture) {
  gchar *dir = g_dir_make_tmp("kelm-snapshot-XXXXXX", nullptr);
  ASSERT_NE(dir, nullptr);
  gchar *path = g_build_filename(dir, "snapshot.jpg", nullptr);
  launch(std::string("kelmsrc jpeg-snapshot=true ! image/jpeg,width=640,height=480 ! "
                     "filesink location=") +
         path);
  GstMessage *end = wait_end();
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(GST_MESSAGE_TYPE(end), GST_MESSAGE_EOS);
  gst_message_unref(end);
  gst_element_set_state(pipeline_, GST_STATE_NULL);
  gst_clear_object(&pipeline_);

  gchar *contents = nullptr;
  gsize length = 0;
  ASSERT_TRUE(g_file_get_contents(path, &contents, &length, nullptr));
  ASSERT_GT(length, 4u);
  EXPECT_EQ(guint8(contents[0]), 0xFF);
  EXPECT_EQ(guint8(contents[1]), 0xD8);
  /* A single picture: one end-of-image marker, at the end. */
  EXPECT_EQ(guint8(contents[length - 2]), 0xFF);
  EXPECT_EQ(guint8(contents[length - 1]), 0xD9);
  g_free(contents);

  launch(std::string("filesrc location=") + path +
         " ! jpegparse ! jpegdec ! appsink name=sink sync=false");
  GstSample *sample = gst_app_sink_try_pull_sample(sink(), kPullTimeout);
  ASSERT_NE(sample, nullptr);
  GstVideoInfo info;
  ASSERT_TRUE(gst_video_info_from_caps(&info, gst_sample_get_caps(sample)));
  EXPECT_EQ(GST_VIDEO_INFO_WIDTH(&info), 640);
  gst_sample_unref(sample);
  EXPECT_EQ(gst_app_sink_try_pull_sample(sink(), kPullTimeout), nullptr); /* EOS: one picture */
  g_unlink(path);
  g_rmdir(dir);
  g_free(path);
  g_free(dir);
}

/* Stopping with buffers queued downstream and held by the application gives
 * every library buffer back (checked after each test by SimTest). */
TEST_F(PipelineTest, StopWithBuffersHeldDownstream) {
  launch(
      "kelmsrc ! image/jpeg,width=640,height=480,framerate=30/1 ! "
      "queue max-size-buffers=0 max-size-bytes=0 max-size-time=0 ! "
      "appsink name=sink sync=false max-buffers=2 drop=false");
  GstSample *held = gst_app_sink_try_pull_sample(sink(), kPullTimeout);
  ASSERT_NE(held, nullptr);
  /* The pool is small: the source stalls once the queue holds the rest. */
  ASSERT_TRUE(wait_until([] { return counters().outstanding >= 3; }, 10000));
  GstBuffer *buffer = gst_buffer_ref(gst_sample_get_buffer(held));
  gst_sample_unref(held);
  ASSERT_EQ(gst_element_set_state(pipeline_, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
  gst_clear_object(&pipeline_);
  EXPECT_EQ(counters().outstanding, 1u); /* the one the application holds */
  gst_buffer_unref(buffer);
  EXPECT_EQ(counters().outstanding, 0u);
  EXPECT_EQ(counters().given_back, counters().handed_out);
}

} /* namespace */
