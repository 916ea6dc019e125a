/* Failures of the new-stream fixation and of stream start: the element error
 * on the bus, the failed negotiation and what is left of the stream. */
#include "negotiation-common.h"

namespace {

#define SIZE ",width=640,height=480,framerate=30/1"
#define H264 "video/x-h264,stream-format=byte-stream" SIZE
#define RAW_OPEN "video/x-raw,format=NV12"

struct Fault {
  const char *call; /* library call made to fail, or NULL */
  gint code;
  const char *message;
};

struct ErrorCase {
  const char *name;
  const char *sink_caps;
  std::vector<Prop> props;
  Fault fault;
  /* Expected message. */
  GQuark (*domain)(void);
  gint code;
  const char *text;
  gint kelm_error_code; /* -1: no debug text and no details */
  const char *function; /* reporting routine */
  /* Expected aftermath. */
  size_t stream_ids;  /* "stream-id" emissions */
  guint live_streams; /* streams the element still holds */
};
PRINT_ROW_AS_NAME(ErrorCase)

class FixationErrors : public NegotiationTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(FixationErrors, PostedAndNegotiationFails) {
  const ErrorCase &c = GetParam();
  SourceHarness k(c.sink_caps, c.props, kNegotiating);
  /* Every call fails: the caps query asks the channel too. */
  if (c.fault.call) kelm_sim_fail_call(c.fault.call, 0, 1000, c.fault.code, c.fault.message);

  ASSERT_FALSE(k.play()) << "negotiation succeeded";
  g_autoptr(GstCaps) caps = k.caps();
  EXPECT_EQ(caps, nullptr);

  const std::vector<PostedError> errors = k.element_errors();
  ASSERT_EQ(errors.size(), 1u);
  expect_error(errors[0], c.domain(), c.code, c.text, c.kelm_error_code, c.function);

  EXPECT_EQ(k.stream_ids().size(), c.stream_ids);
  EXPECT_TRUE(live_streams_reach(c.live_streams));
  EXPECT_EQ(live_streams(), c.live_streams);
  /* No descriptor stays registered after a failed start. */
  EXPECT_EQ(k.state().poll_fd(), -1);
}

#define RESOURCE gst_resource_error_quark
#define STREAM gst_stream_error_quark
#define FIXATION "gst_kelm_src_fixate_new_stream"
#define START "start_stream"

/* clang-format off */
const ErrorCase error_cases[] = {
    /* Channel acquisition and the channel's settings. */
    {"channel_busy", H264, {}, {"kelm_channel_get", 16, "channel taken"}, RESOURCE,
     GST_RESOURCE_ERROR_BUSY, "could not get kelm channel: channel taken", 16, FIXATION,
     0, 0},
    {"channel_not_found", H264, {}, {"kelm_channel_get", 8, "no channel"}, RESOURCE,
     GST_RESOURCE_ERROR_READ, "could not get kelm channel: no channel", 8, FIXATION, 0, 0},
    {"channel_settings_in_use", H264, {}, {"kelm_channel_get_settings", 7, "in use"},
     RESOURCE, GST_RESOURCE_ERROR_BUSY, "could not get kelm channel settings: in use", 7,
     FIXATION, 0, 0},
    {"channel_settings_failed", H264, {}, {"kelm_channel_get_settings", 1, "broken"},
     RESOURCE, GST_RESOURCE_ERROR_READ, "could not get kelm channel settings: broken", 1,
     FIXATION, 0, 0},
    /* Rate control without a mode; raw video is checked too. */
    {"rate_control_without_mode", H264, {{"bitrate-max", "2500"}}, {}, STREAM,
     GST_STREAM_ERROR_FAILED,
     "could not set up rate control: Some rate control properties were set, but not "
     "bitrate-mode.",
     -1, FIXATION, 0, 0},
    {"rate_control_without_mode_raw", "video/x-raw,format=GRAY8" SIZE,
     {{"abr-retention-time", "30"}}, {}, STREAM, GST_STREAM_ERROR_FAILED,
     "could not set up rate control: Some rate control properties were set, but not "
     "bitrate-mode.",
     -1, FIXATION, 0, 0},
    /* The stream profile: code 0, not the library's. */
    {"stream_profile", H264, {}, {"kelm_channel_get_stream_profile", 8, "no profile"},
     RESOURCE, GST_RESOURCE_ERROR_READ,
     "error get stream profile from kelm channel: no profile", 0, FIXATION, 0, 0},
    /* The resolution lookup. */
    {"resolution_refused", RAW_OPEN, {{"resolution", "800x600"}},
     {"kelm_channel_get_resolutions", 3, "bad filter"}, STREAM, GST_STREAM_ERROR_FAILED,
     "could not set up resolution: bad filter", -1, FIXATION, 0, 0},
    {"resolution_unknown", RAW_OPEN, {{"resolution", "4000x3000"}}, {}, STREAM,
     GST_STREAM_ERROR_FAILED, "could not set up resolution: No valid resolution found",
     -1, FIXATION, 0, 0},
    /* Stream creation (A): busy codes are RESOURCE / BUSY. */
    {"stream_new_busy", H264, {}, {"kelm_stream_new", 16, "too many streams"}, RESOURCE,
     GST_RESOURCE_ERROR_BUSY, "too many streams", 16, START, 0, 0},
    {"stream_new_access_denied", H264, {}, {"kelm_stream_new", 6, "denied"}, RESOURCE,
     GST_RESOURCE_ERROR_BUSY, "denied", 6, START, 0, 0},
    {"stream_new_in_use", H264, {}, {"kelm_stream_new", 7, "in use"}, RESOURCE,
     GST_RESOURCE_ERROR_BUSY, "in use", 7, START, 0, 0},
    {"stream_new_not_supported", H264, {}, {"kelm_stream_new", 3, "not supported"},
     STREAM, GST_STREAM_ERROR_FORMAT, "not supported", 3, START, 0, 0},
    /* The descriptor (B): the unstarted stream stays until stop. */
    {"stream_fd", H264, {}, {"kelm_stream_get_fd", 9, "no descriptor"}, RESOURCE,
     GST_RESOURCE_ERROR_OPEN_READ, "failed to get fd for stream: no descriptor", 9, START,
     0, 1},
    /* Start (E) and information (F): "stream-id" was emitted, the stream is
     * released. */
    {"stream_start_busy", H264, {}, {"kelm_stream_start", 16, "sensor busy"}, RESOURCE,
     GST_RESOURCE_ERROR_BUSY, "sensor busy", 16, START, 1, 0},
    {"stream_start_invalid", H264, {}, {"kelm_stream_start", 2, "bad settings"}, STREAM,
     GST_STREAM_ERROR_FORMAT, "bad settings", 2, START, 1, 0},
    {"stream_info_in_use", H264, {}, {"kelm_stream_get_info", 7, "info in use"}, RESOURCE,
     GST_RESOURCE_ERROR_BUSY, "info in use", 7, START, 1, 0},
    {"stream_info_failed", H264, {}, {"kelm_stream_get_info", 1, "no info"}, STREAM,
     GST_STREAM_ERROR_FORMAT, "no info", 1, START, 1, 0},
};
/* clang-format on */

INSTANTIATE_TEST_SUITE_P(Failures, FixationErrors, ::testing::ValuesIn(error_cases),
                         [](const auto &info) { return std::string(info.param.name); });

/* A failed start leaves the stream information as it was (E) or drops it (F). */
TEST_F(NegotiationTest, FailedInformationClearsIt) {
  SourceHarness k(H264, {}, kNegotiating);
  kelm_sim_fail_call("kelm_stream_get_info", 0, 1, 1, "no info");
  ASSERT_FALSE(k.play());
  EXPECT_EQ(k.state().stream_info(), nullptr);
  EXPECT_EQ(k.state().stream(), nullptr);
}

/* Caps of a media type the element does not know: the pad template keeps
 * them from the fixate slot in a pipeline, so the slot is called directly. */
TEST_F(NegotiationTest, UnknownFormatFails) {
  GstElement *element = gst_element_factory_make("kelmsrc", nullptr);
  ASSERT_NE(element, nullptr);
  gst_object_ref_sink(element);
  {
    ErrorWatch watch(element);
    GstCaps *result =
        gst_kelm_src_fixate(GST_BASE_SRC(element), gst_caps_from_string("video/x-foo"));
    EXPECT_TRUE(gst_caps_is_empty(result));
    gst_caps_unref(result);
    const std::vector<PostedError> errors = watch.errors();
    ASSERT_EQ(errors.size(), 1u);
    expect_error(errors[0], GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, "could not get format", -1,
                 "gst_kelm_src_fixate_new_stream");
    EXPECT_EQ(kelm_sim_call_count("kelm_stream_new"), 0u);
  }
  gst_object_unref(element);
}

/* A stream that a failed start left behind is released before the next one
 * is created: the camera never holds two streams of the element. */
TEST_F(NegotiationTest, StreamLeftByFailedStartIsReleasedOnRenegotiation) {
  SourceHarness k(RAW_OPEN, {}, kNegotiating);
  kelm_sim_fail_call("kelm_stream_get_fd", 0, 1, 9, "no descriptor");
  ASSERT_FALSE(k.play());
  ASSERT_TRUE(live_streams_reach(1));
  ASSERT_EQ(live_streams(), 1u);

  ASSERT_TRUE(k.renegotiate());
  EXPECT_EQ(kelm_sim_call_count("kelm_stream_new"), 2u);
  EXPECT_TRUE(live_streams_reach(1)) << "first stream not released";
  EXPECT_EQ(live_streams(), 1u);
  g_autoptr(KelmStream) last = kelm_sim_last_stream(1);
  EXPECT_EQ(k.state().stream(), last);
  ASSERT_EQ(k.stream_ids().size(), 1u);
  EXPECT_EQ(k.stream_ids()[0].id, kelm_stream_get_id(last));
}

} /* namespace */
