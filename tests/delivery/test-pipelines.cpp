// kelmsrc in real pipelines over the stand-in's generated (paced) source:
// JPEG and NV12 decoded downstream, a JPEG snapshot written to a file, and a
// stop with buffers still queued downstream.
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
    gst_object_unref(e);  // the pipeline keeps it
    return GST_APP_SINK(e);
  }
  // The error or EOS message, waited for up to the pull time-out.
  GstMessage *wait_end() {
    GstBus *bus = gst_element_get_bus(pipeline_);
    GstMessage *m = gst_bus_timed_pop_filtered(
        bus, kPullTimeout, GstMessageType(GST_MESSAGE_ERROR | GST_MESSAGE_EOS));
    gst_object_unref(bus);
    return m;
  }
  GstElement *pipeline_ = nullptr;
};

struct StreamCase {
  const char *name;
  const char *pipeline;
  const char *decoded_format;
};

class DecodedStreamTest : public PipelineTest, public ::testing::WithParamInterface<StreamCase> {};

// N buffers decode to pictures of the negotiated size; their PTS (the
// capture times, in monolith mode) grow by one frame duration each.
TEST_P(DecodedStreamTest, StreamsDecodablePictures) {
  launch(GetParam().pipeline);
  constexpr int kBuffers = 6;
  GstClockTime previous = GST_CLOCK_TIME_NONE;
  for (int i = 0; i < kBuffers; i++) {
    GstSample *sample = gst_app_sink_try_pull_sample(sink(), kPullTimeout);
    ASSERT_NE(sample, nullptr) << "sample " << i;
    GstVideoInfo info;
    ASSERT_TRUE(gst_video_info_from_caps(&info, gst_sample_get_caps(sample)));
    EXPECT_EQ(GST_VIDEO_INFO_WIDTH(&info), 640);
    EXPECT_EQ(GST_VIDEO_INFO_HEIGHT(&info), 480);
    EXPECT_STREQ(GST_VIDEO_INFO_NAME(&info), GetParam().decoded_format);
    GstBuffer *buffer = gst_sample_get_buffer(sample);
    EXPECT_GE(gst_buffer_get_size(buffer), GST_VIDEO_INFO_SIZE(&info));
    const GstClockTime pts = GST_BUFFER_PTS(buffer);
    ASSERT_TRUE(GST_CLOCK_TIME_IS_VALID(pts));
    if (GST_CLOCK_TIME_IS_VALID(previous)) {
      // Frames may be dropped by a slow consumer, never reordered; each
      // step is a whole number of 1/30 s frame durations.
      ASSERT_GT(pts, previous);
      const GstClockTime step = pts - previous;
      const GstClockTime frames = (step + GST_SECOND / 60) * 30 / GST_SECOND;
      EXPECT_GE(frames, 1u);
      EXPECT_LE(std::max(step, frames * GST_SECOND / 30) - std::min(step, frames * GST_SECOND / 30),
                GST_MSECOND)
          << step << " ns";
    }
    previous = pts;
    gst_sample_unref(sample);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, DecodedStreamTest,
    ::testing::Values(
        StreamCase{"jpeg",
                   "kelmsrc monolith-timestamp-mode=true ! "
                   "image/jpeg,width=640,height=480,framerate=30/1 ! jpegdec ! "
                   "appsink name=sink sync=false max-buffers=4",
                   "I420"},
        StreamCase{"nv12",
                   "kelmsrc monolith-timestamp-mode=true ! "
                   "video/x-raw,format=NV12,width=640,height=480,framerate=30/1 ! videoconvert ! "
                   "video/x-raw,format=I420 ! appsink name=sink sync=false max-buffers=4",
                   "I420"}),
    [](const auto &info) { return std::string(info.param.name); });

// "jpeg-snapshot" ends the stream after one buffer; the file holds a JPEG
// that decodes.
TEST_F(PipelineTest, JpegSnapshotWritesOneDecodablePicture) {
  gchar *dir = g_dir_make_tmp("kelm-snapshot-XXXXXX", nullptr);
  ASSERT_NE(dir, nullptr);
  gchar *path = g_build_filename(dir, "snapshot.jpg", nullptr);
  launch(std::string("kelmsrc jpeg-snapshot=true ! image/jpeg,width=640,height=480 ! "
                     "filesink location=") + path);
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
  // A single picture: one end-of-image marker, at the end.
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
  EXPECT_EQ(gst_app_sink_try_pull_sample(sink(), kPullTimeout), nullptr);  // EOS: one picture
  g_unlink(path);
  g_rmdir(dir);
  g_free(path);
  g_free(dir);
}

// Stopping with buffers queued downstream and held by the application gives
// every library buffer back (checked after each test by SimTest).
TEST_F(PipelineTest, StopWithBuffersHeldDownstream) {
  launch("kelmsrc ! image/jpeg,width=640,height=480,framerate=30/1 ! "
         "queue max-size-buffers=0 max-size-bytes=0 max-size-time=0 ! "
         "appsink name=sink sync=false max-buffers=2 drop=false");
  GstSample *held = gst_app_sink_try_pull_sample(sink(), kPullTimeout);
  ASSERT_NE(held, nullptr);
  // The pool is small: the source stalls once the queue holds the rest.
  ASSERT_TRUE(wait_until([] { return counters().outstanding >= 3; }, 10000));
  ASSERT_EQ(gst_element_set_state(pipeline_, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
  EXPECT_EQ(counters().outstanding, 1u);  // the one the application holds
  gst_sample_unref(held);
  EXPECT_EQ(counters().outstanding, 0u);
  EXPECT_EQ(counters().given_back, counters().handed_out);
}

}  // namespace
