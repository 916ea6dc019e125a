/* Renegotiation of a running stream.  The streaming thread of a started
 * kelmsrc blocks in create while no frame comes, holding GstBaseSrc's stream
 * lock, so the renegotiation is made by calling the fixate slot directly on
 * the started element; what reaches the library is read from the camera's
 * recording. */

#include "negotiation-common.h"

namespace {

/* Raw video on a scripted channel with no frames: the streaming thread waits
 * in create, and the test thread may call the fixate slot and touch the
 * element's state. */
#define RAW_CAPS "video/x-raw,format=NV12"
#define H264_AVC "video/x-h264,alignment=au,stream-format=avc"
#define CURRENT RAW_CAPS ",width=640,height=480,framerate=30/1"

class Update : public NegotiationTest {
 protected:
  void SetUp() override {
    NegotiationTest::SetUp();
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(
        kelm_sim_load_scenario(R"({"channels": [{"number": 1, "source": "scripted"}]})", &error));
    /* Not shared: the camera lets the frame rate change while it runs. */
    k_ = new SourceHarness(CURRENT, {{"is-shared-stream", "false"}}, kNegotiating);
    ASSERT_TRUE(k_->play());
    settings_calls_ = kelm_sim_call_count("kelm_stream_set_settings");
  }
  void TearDown() override {
    delete k_;
    NegotiationTest::TearDown();
  }
  /* The fixate slot's answer to the offer (owned). */
  GstCaps *renegotiate(GstCaps *offer) { return gst_kelm_src_fixate(k_->basesrc(), offer); }
  GstCaps *renegotiate(const char *offer) { return renegotiate(gst_caps_from_string(offer)); }
  guint settings_calls() const {
    return kelm_sim_call_count("kelm_stream_set_settings") - settings_calls_;
  }

  SourceHarness *k_ = nullptr;
  guint settings_calls_ = 0;
};

struct UpdateCase {
  const char *name;
  const char *offer;
  gdouble sent_framerate;           /* 0: the library is not called */
  gint width, height, fps_n, fps_d; /* the fixated answer */
};
PRINT_ROW_AS_NAME(UpdateCase)

class UpdateCases : public Update, public ::testing::WithParamInterface<UpdateCase> {};

TEST_P(UpdateCases, SentAndFixated) {
  const UpdateCase &c = GetParam();
  g_autoptr(GstCaps) result = renegotiate(c.offer);
  ASSERT_TRUE(gst_caps_is_fixed(result));
  const CapsGeometry g = geometry_of(result, c.fps_d != 0);
  EXPECT_EQ(g.width, c.width);
  EXPECT_EQ(g.height, c.height);
  if (c.fps_d) {
    EXPECT_EQ(g.fps_n, c.fps_n);
    EXPECT_EQ(g.fps_d, c.fps_d);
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
    {"framerate_changed", RAW_CAPS ",width=640,height=480,framerate=15/1", 15.0, 640, 480, 15, 1},
    /* GstFraction keeps fractions reduced: 60/2 is 30/1, the current rate. */
    {"same_rate_other_terms", RAW_CAPS ",width=640,height=480,framerate=60/2", 0.0, 640, 480, 30,
     1},
    {"no_framerate_field", RAW_CAPS ",width=640,height=480", 0.0, 640, 480, 30, 1},
    /* An open size is the running stream's. */
    {"size_open", RAW_CAPS ",width=[1,4096],height=[1,4096],framerate=30/1", 0.0, 640, 480, 30, 1},
};

INSTANTIATE_TEST_SUITE_P(Offers, UpdateCases, ::testing::ValuesIn(update_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Update, StrictlyEqualCapsAreNotSent) {
  g_autoptr(GstCaps) current = k_->caps();
  ASSERT_NE(current, nullptr);
  g_autoptr(GstCaps) result = renegotiate(gst_caps_copy(current));
  EXPECT_TRUE(gst_caps_is_equal(result, current));
  EXPECT_EQ(settings_calls(), 0u);
  EXPECT_TRUE(k_->element_errors().empty());
}

/* An offer that leaves the frame rate open (range, list, no field) is
 * fixated to the running stream's rate, and the library is not called: a
 * reconfigure from a new tee branch or an RTSP client changes nothing. */
struct OpenRateCase {
  const char *name;
  const char *offer;
};
PRINT_ROW_AS_NAME(OpenRateCase)

class OpenRate : public Update, public ::testing::WithParamInterface<OpenRateCase> {};

TEST_P(OpenRate, KeepsTheCurrentRate) {
  g_autoptr(GstCaps) result = renegotiate(GetParam().offer);
  ASSERT_TRUE(gst_caps_is_fixed(result)) << result;
  gint fps_n = 0, fps_d = 0;
  ASSERT_TRUE(
      gst_structure_get_fraction(gst_caps_get_structure(result, 0), "framerate", &fps_n, &fps_d));
  EXPECT_EQ(fps_n, 30);
  EXPECT_EQ(fps_d, 1);
  EXPECT_EQ(settings_calls(), 0u);
  EXPECT_TRUE(k_->element_errors().empty());
}

const OpenRateCase open_rate_cases[] = {
    {"range", RAW_CAPS ",width=640,height=480,framerate=[1/1,60/1]"},
    {"list", RAW_CAPS ",width=640,height=480,framerate={15/1,30/1}"},
    {"template_range", RAW_CAPS ",width=640,height=480,framerate=[0/1,2147483647/1]"},
    {"absent", RAW_CAPS ",width=640,height=480"},
    {"size_and_rate_open", RAW_CAPS ",width=[1,4096],height=[1,4096],framerate=[0/1,60/1]"},
};

INSTANTIATE_TEST_SUITE_P(Offers, OpenRate, ::testing::ValuesIn(open_rate_cases),
                         [](const auto &info) { return std::string(info.param.name); });

/* An open rate that excludes the current one is fixated to the nearest rate
 * it allows, and that rate goes to the library. */
TEST_F(Update, OpenRateWithoutTheCurrentTakesTheNearest) {
  g_autoptr(GstCaps) result = renegotiate(RAW_CAPS ",width=640,height=480,framerate=[10/1,20/1]");
  ASSERT_FALSE(gst_caps_is_empty(result));
  ASSERT_EQ(settings_calls(), 1u);
  g_autoptr(KelmMap) sent = kelm_sim_recorded_map("kelm_stream_set_settings", -1);
  expect_keys(sent, {dbl("framerate", 20.0)});
}

TEST_F(Update, FramerateOfAnotherTypeIsRefused) {
  g_autoptr(GstCaps) result = renegotiate(RAW_CAPS ",width=640,height=480,framerate=(int)15");
  EXPECT_TRUE(gst_caps_is_empty(result));
  EXPECT_EQ(settings_calls(), 0u);
  const std::vector<PostedError> errors = k_->element_errors();
  ASSERT_EQ(errors.size(), 1u);
  expect_error(errors[0], GST_CORE_ERROR, GST_CORE_ERROR_FAILED, "fps setting of a wrong type", 0,
               "gst_kelm_src_fixate_update");
}

TEST_F(Update, LibraryRefusalIsASettingsError) {
  kelm_sim_fail_call("kelm_stream_set_settings", 0, 1, 4, "not on a shared stream");
  g_autoptr(GstCaps) result = renegotiate(RAW_CAPS ",width=640,height=480,framerate=15/1");
  EXPECT_TRUE(gst_caps_is_empty(result));
  const std::vector<PostedError> errors = k_->element_errors();
  ASSERT_EQ(errors.size(), 1u);
  expect_error(errors[0], GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_SETTINGS,
               "could not update settings, reason: not on a shared stream", 4,
               "gst_kelm_src_fixate_update");
  /* The stream runs on as it was. */
  EXPECT_NE(k_->state().stream(), nullptr);
}

/* A shared stream's rate is not the element's to change: a fixed other rate
 * fails the negotiation with a message that says so, without asking the
 * camera. */
TEST_F(NegotiationTest, SharedStreamRefusesAnotherFramerate) {
  SourceHarness k(CURRENT, {}, kNegotiating);
  ASSERT_TRUE(k.play());
  g_autoptr(GstCaps) result = gst_kelm_src_fixate(
      k.basesrc(), gst_caps_from_string(RAW_CAPS ",width=640,height=480,framerate=15/1"));
  EXPECT_TRUE(gst_caps_is_empty(result));
  EXPECT_EQ(kelm_sim_call_count("kelm_stream_set_settings"), 0u);
  const std::vector<PostedError> errors = k.element_errors();
  ASSERT_EQ(errors.size(), 1u);
  expect_error(errors[0], GST_CORE_ERROR, GST_CORE_ERROR_NEGOTIATION,
               "the shared stream runs at 30/1 and cannot change its frame rate to 15/1; "
               "is-shared-stream=false allows it",
               -1, "gst_kelm_src_fixate_update");
}

/* With no stream to update the library is not called with NULL: the update
 * fails with the settings error and code 0. */
TEST_F(Update, NoStreamIsASettingsErrorWithoutLibraryCall) {
  /* Unlocked first, so that the streaming thread never takes a buffer from
   * the stream that is taken away here. */
  GstBaseSrc *base = GST_BASE_SRC(k_->element());
  GST_BASE_SRC_GET_CLASS(base)->unlock(base);
  KelmStream *stream = k_->state().take_stream();
  g_autoptr(GstCaps) result = renegotiate(RAW_CAPS ",width=640,height=480,framerate=15/1");
  k_->state().put_stream(stream);
  EXPECT_TRUE(gst_caps_is_empty(result));
  EXPECT_EQ(settings_calls(), 0u);
  const std::vector<PostedError> errors = k_->element_errors();
  ASSERT_EQ(errors.size(), 1u);
  expect_error(errors[0], GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_SETTINGS,
               "could not update settings, reason: no stream is running", 0,
               "gst_kelm_src_fixate_update");
}

/* The first caps already carry what the first key frame tells: profile and
 * level, and for avc the record itself (byte-stream carries its parameter
 * sets in the stream); a frame-rate change keeps them. */
struct FirstCapsCase {
  const char *name;
  const char *caps;
  bool with_record;
};
PRINT_ROW_AS_NAME(FirstCapsCase)

class FirstCaps : public NegotiationTest, public ::testing::WithParamInterface<FirstCapsCase> {};

TEST_P(FirstCaps, CarryTheFirstKeyFrameAndKeepItOnARateChange) {
  const FirstCapsCase &c = GetParam();
  SourceHarness k((std::string(c.caps) + ",width=640,height=480,framerate=30/1").c_str(),
                  {{"is-shared-stream", "false"}}, kNegotiating);
  ASSERT_TRUE(k.play());
  GstBuffer *record = k.state().codec_data();
  ASSERT_NE(record, nullptr);
  g_autoptr(GstCaps) first = k.caps();
  g_autoptr(GstCaps) result = gst_kelm_src_fixate(
      k.basesrc(),
      gst_caps_from_string((std::string(c.caps) + ",width=640,height=480,framerate=15/1").c_str()));
  ASSERT_FALSE(gst_caps_is_empty(result));
  EXPECT_EQ(kelm_sim_call_count("kelm_stream_set_settings"), 1u);
  for (GstCaps *caps : {first, result}) {
    const GstStructure *s = gst_caps_get_structure(caps, 0);
    EXPECT_TRUE(gst_structure_has_field(s, "profile")) << caps;
    EXPECT_TRUE(gst_structure_has_field(s, "level")) << caps;
    const GValue *value = gst_structure_get_value(s, "codec_data");
    if (!c.with_record) {
      EXPECT_EQ(value, nullptr) << caps;
      continue;
    }
    ASSERT_NE(value, nullptr) << caps;
    EXPECT_EQ(gst_value_get_buffer(value), record);
  }
}

const FirstCapsCase first_caps_cases[] = {
    {"avc", H264_AVC, true},
    {"byte_stream", "video/x-h264,alignment=au,stream-format=byte-stream", false},
    {"hvc1", "video/x-h265,alignment=au,stream-format=hvc1", true},
};

INSTANTIATE_TEST_SUITE_P(Formats, FirstCaps, ::testing::ValuesIn(first_caps_cases),
                         [](const auto &info) { return std::string(info.param.name); });

} /* namespace */
