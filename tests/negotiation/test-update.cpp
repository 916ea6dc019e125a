// Renegotiation of a running stream.  The streaming thread of a started
// kelmsrc blocks in create while no frame comes, holding GstBaseSrc's stream
// lock, so the renegotiation is made by calling the fixate slot directly on
// the started element; what reaches the library is read from the camera's
// recording.
#include <utility>

#include "negotiation-common.h"

namespace {

#define H264_CAPS "video/x-h264,alignment=au,stream-format=byte-stream"
#define CURRENT H264_CAPS ",width=640,height=480,framerate=30/1"

class Update : public NegotiationTest {
 protected:
  void SetUp() override {
    NegotiationTest::SetUp();
    // Not shared: the camera lets the frame rate change while it runs.
    k_ = new KelmHarness(CURRENT, {{"is-shared-stream", "false"}});
    ASSERT_TRUE(k_->play());
    settings_calls_ = kelm_sim_call_count("kelm_stream_set_settings");
  }
  void TearDown() override {
    delete k_;
    NegotiationTest::TearDown();
  }
  // The fixate slot's answer to the offer (owned).
  GstCaps *renegotiate(GstCaps *offer) {
    return gst_kelm_src_fixate(k_->basesrc(), offer);
  }
  GstCaps *renegotiate(const char *offer) {
    return renegotiate(gst_caps_from_string(offer));
  }
  guint settings_calls() const {
    return kelm_sim_call_count("kelm_stream_set_settings") - settings_calls_;
  }

  KelmHarness *k_ = nullptr;
  guint settings_calls_ = 0;
};

struct UpdateCase {
  const char *name;
  const char *offer;
  gdouble sent_framerate;  // 0: the library is not called
  gint width, height, fps_n, fps_d;  // the fixated answer
};
PRINT_ROW_AS_NAME(UpdateCase)

class UpdateCases : public Update, public ::testing::WithParamInterface<UpdateCase> {};

TEST_P(UpdateCases, SentAndFixated) {
  const UpdateCase &c = GetParam();
  g_autoptr(GstCaps) result = renegotiate(c.offer);
  ASSERT_TRUE(gst_caps_is_fixed(result));
  const GstStructure *s = gst_caps_get_structure(result, 0);
  gint width = 0, height = 0, fps_n = 0, fps_d = 0;
  EXPECT_TRUE(gst_structure_get_int(s, "width", &width));
  EXPECT_TRUE(gst_structure_get_int(s, "height", &height));
  EXPECT_EQ(width, c.width);
  EXPECT_EQ(height, c.height);
  if (c.fps_d) {
    EXPECT_TRUE(gst_structure_get_fraction(s, "framerate", &fps_n, &fps_d));
    EXPECT_EQ(fps_n, c.fps_n);
    EXPECT_EQ(fps_d, c.fps_d);
  }
  EXPECT_TRUE(k_->element_errors().empty());

  if (c.sent_framerate == 0.0) {
    EXPECT_EQ(settings_calls(), 0u);
    return;
  }
  ASSERT_EQ(settings_calls(), 1u);
  g_autoptr(KelmMap) sent = kelm_sim_recorded_map("kelm_stream_set_settings", -1);
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(kelm_map_size(sent), 1u);
  expect_keys(sent, {dbl("framerate", c.sent_framerate)});
}

const UpdateCase update_cases[] = {
    {"framerate_changed", H264_CAPS ",width=640,height=480,framerate=15/1", 15.0, 640,
     480, 15, 1},
    // GstFraction keeps fractions reduced: 60/2 is 30/1, the current rate.
    {"same_rate_other_terms", H264_CAPS ",width=640,height=480,framerate=60/2", 0.0,
     640, 480, 30, 1},
    {"no_framerate_field", H264_CAPS ",width=640,height=480", 0.0, 640, 480, 0, 0},
    // A fixed size never reaches the library.
    {"other_size_same_rate", H264_CAPS ",width=320,height=240,framerate=30/1", 0.0, 320,
     240, 30, 1},
    // An open size is the running stream's.
    {"size_open", H264_CAPS ",width=[1,4096],height=[1,4096],framerate=30/1", 0.0, 640,
     480, 30, 1},
    // One fixed term: the other is left to the default fixation.
    {"width_fixed_height_open", H264_CAPS ",width=320,height=[1,4096],framerate=30/1",
     0.0, 320, 1, 30, 1},
};

INSTANTIATE_TEST_SUITE_P(Offers, UpdateCases, ::testing::ValuesIn(update_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// An open size takes the stream's size into the resolution fields too.
TEST_F(Update, OpenSizeSetsResolutionFields) {
  k_->priv()->stream_state.width = 0;
  k_->priv()->stream_state.height = 0;
  g_autoptr(GstCaps) result =
      renegotiate(H264_CAPS ",width=[1,4096],height=[1,4096],framerate=30/1");
  EXPECT_EQ(k_->priv()->stream_state.width, 640);
  EXPECT_EQ(k_->priv()->stream_state.height, 480);
}

TEST_F(Update, StrictlyEqualCapsAreNotSent) {
  g_autoptr(GstCaps) current = k_->caps();
  ASSERT_NE(current, nullptr);
  g_autoptr(GstCaps) result = renegotiate(gst_caps_copy(current));
  EXPECT_TRUE(gst_caps_is_equal(result, current));
  EXPECT_EQ(settings_calls(), 0u);
  EXPECT_TRUE(k_->element_errors().empty());
}

struct FramerateErrorCase {
  const char *name;
  const char *offer;
};
PRINT_ROW_AS_NAME(FramerateErrorCase)

class FramerateErrors : public Update,
                        public ::testing::WithParamInterface<FramerateErrorCase> {};

TEST_P(FramerateErrors, RefusedWithCodeZero) {
  g_autoptr(GstCaps) result = renegotiate(GetParam().offer);
  EXPECT_TRUE(gst_caps_is_empty(result));
  EXPECT_EQ(settings_calls(), 0u);
  const std::vector<PostedError> errors = k_->element_errors();
  ASSERT_EQ(errors.size(), 1u);
  expect_error(errors[0], GST_CORE_ERROR, GST_CORE_ERROR_FAILED,
               "fps setting of a wrong type", 0, "gst_kelm_src_fixate_update");
}

const FramerateErrorCase framerate_error_cases[] = {
    {"range", H264_CAPS ",width=640,height=480,framerate=[1/1,60/1]"},
    {"list", H264_CAPS ",width=640,height=480,framerate={15/1,30/1}"},
    {"not_a_fraction", H264_CAPS ",width=640,height=480,framerate=(int)15"},
};

INSTANTIATE_TEST_SUITE_P(Offers, FramerateErrors, ::testing::ValuesIn(framerate_error_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Update, LibraryRefusalIsASettingsError) {
  kelm_sim_fail_call("kelm_stream_set_settings", 0, 1, 4, "not on a shared stream");
  g_autoptr(GstCaps) result = renegotiate(H264_CAPS ",width=640,height=480,framerate=15/1");
  EXPECT_TRUE(gst_caps_is_empty(result));
  const std::vector<PostedError> errors = k_->element_errors();
  ASSERT_EQ(errors.size(), 1u);
  expect_error(errors[0], GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_SETTINGS,
               "could not update settings, reason: not on a shared stream", 4,
               "gst_kelm_src_fixate_update");
  // The stream runs on as it was.
  EXPECT_NE(k_->priv()->running.stream, nullptr);
}

// A shared stream was created without "dynamic.framerate": the camera
// refuses the change.
TEST_F(NegotiationTest, SharedStreamRefusesFramerate) {
  KelmHarness k(CURRENT);
  ASSERT_TRUE(k.play());
  g_autoptr(GstCaps) result = gst_kelm_src_fixate(
      k.basesrc(), gst_caps_from_string(H264_CAPS ",width=640,height=480,framerate=15/1"));
  EXPECT_TRUE(gst_caps_is_empty(result));
  EXPECT_EQ(kelm_sim_call_count("kelm_stream_set_settings"), 1u);
  const std::vector<PostedError> errors = k.element_errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code, GST_RESOURCE_ERROR_SETTINGS);
  EXPECT_TRUE(g_str_has_prefix(errors[0].text.c_str(), "could not update settings, reason: "))
      << errors[0].text;
  EXPECT_EQ(errors[0].kelm_error_code, KELM_ERROR_NOT_SUPPORTED);
}

// With no stream to update the library is not called with NULL: the update
// fails with the settings error and code 0.
TEST_F(Update, NoStreamIsASettingsErrorWithoutLibraryCall) {
  GstKELMSrcPrivate *priv = k_->priv();
  KelmStream *stream;
  {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&priv->running.lock);
    stream = std::exchange(priv->running.stream, nullptr);
  }
  g_autoptr(GstCaps) result = renegotiate(H264_CAPS ",width=640,height=480,framerate=15/1");
  {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&priv->running.lock);
    priv->running.stream = stream;
  }
  EXPECT_TRUE(gst_caps_is_empty(result));
  EXPECT_EQ(settings_calls(), 0u);
  const std::vector<PostedError> errors = k_->element_errors();
  ASSERT_EQ(errors.size(), 1u);
  expect_error(errors[0], GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_SETTINGS,
               "could not update settings, reason: no stream is running", 0,
               "gst_kelm_src_fixate_update");
}

// A configuration record built from the first key frame stays in the caps
// the renegotiation agrees on.
TEST_F(Update, CodecDataIsKept) {
  static const guint8 record[] = {1, 0x42, 0xc0, 0x1e, 0xff, 0xe1};
  GstBuffer *codec_data = gst_buffer_new_memdup(record, sizeof(record));
  k_->priv()->stream_state.codec_data = codec_data;  // owned by the element, dropped by stop
  g_autoptr(GstCaps) result =
      renegotiate(H264_CAPS ",width=640,height=480,framerate=30/1; " H264_CAPS
                           ",width=320,height=240,framerate=30/1");
  ASSERT_FALSE(gst_caps_is_empty(result));
  const GValue *value = gst_structure_get_value(gst_caps_get_structure(result, 0),
                                                "codec_data");
  ASSERT_NE(value, nullptr);
  ASSERT_TRUE(GST_VALUE_HOLDS_BUFFER(value));
  GstBuffer *kept = gst_value_get_buffer(value);
  EXPECT_EQ(gst_buffer_memcmp(kept, 0, record, sizeof(record)), 0);
  EXPECT_EQ(gst_buffer_get_size(kept), sizeof(record));
  EXPECT_EQ(settings_calls(), 0u);
}

}  // namespace
