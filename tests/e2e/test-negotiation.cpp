// Negotiation as GStreamer's own consumers make it: decodebin and
// decodebin3 with and without a caps filter, a tee branch added while
// PLAYING (which reconfigures the source).  Judged by the decoded pictures:
// each has the size of the caps the source agreed on, and they come in
// order past the point where a reconfigure happened.
#include "e2e-test.h"

namespace {

using e2e::Picture;

// A small camera, so that decoding stays cheap under the sanitizers; the
// first listed size is the camera's default.
constexpr const char *kScenario =
    R"({"channels": [{"number": 1, "resolutions": ["640x480", "320x240"]}]})";

class Negotiation : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(kelm_sim_load_scenario(kScenario, &error)) << error->message;
  }
};

// The size the source pad agreed on.
bool source_size(const e2e::Pipeline &p, int &width, int &height) {
  GstElement *src = p.element("src");
  if (!src) return false;
  g_autoptr(GstPad) pad = gst_element_get_static_pad(src, "src");
  g_autoptr(GstCaps) caps = gst_pad_get_current_caps(pad);
  if (!caps) return false;
  const GstStructure *s = gst_caps_get_structure(caps, 0);
  return gst_structure_get_int(s, "width", &width) && gst_structure_get_int(s, "height", &height);
}

void pull(const e2e::Pipeline &p, int n, std::vector<Picture> &pictures) {
  std::string error;
  ASSERT_TRUE(e2e::pull_pictures(p, n, pictures, error)) << error;
}

// Every picture has the source's caps size.
void expect_caps_size(const e2e::Pipeline &p, const std::vector<Picture> &pictures) {
  int width = 0, height = 0;
  ASSERT_TRUE(source_size(p, width, height));
  for (const Picture &pic : pictures) {
    EXPECT_EQ(pic.width, width);
    EXPECT_EQ(pic.height, height);
  }
}

// ---- Auto-plugging ---------------------------------------------------------------

struct AutoplugCase {
  const char *name;
  const char *between;  // what stands between kelmsrc and videoconvert
};
void PrintTo(const AutoplugCase &c, std::ostream *os) { *os << c.name; }

class Autoplug : public Negotiation, public ::testing::WithParamInterface<AutoplugCase> {};

// No frame rate is pinned anywhere: the reconfigure that auto-plugging
// sends must not end the stream.
TEST_P(Autoplug, DecodesAtTheCapsSize) {
  e2e::Pipeline p;
  std::string error;
  const std::string description = std::string("kelmsrc name=src ! ") + GetParam().between +
                                  " ! videoconvert ! video/x-raw,format=I420 ! "
                                  "appsink name=sink sync=false";
  ASSERT_TRUE(p.launch(description, error)) << error << "\n" << description;
  std::vector<Picture> pictures;
  ASSERT_NO_FATAL_FAILURE(pull(p, 20, pictures));
  expect_caps_size(p, pictures);
  EXPECT_TRUE(e2e::in_order(pictures)) << e2e::numbers_of(pictures);
}

const AutoplugCase autoplug_cases[] = {
    {"decodebin", "decodebin"},
    {"decodebin3", "decodebin3"},
    {"decodebin_h264", "video/x-h264 ! decodebin"},
    {"decodebin_h265_size", "video/x-h265,width=320,height=240 ! decodebin"},
    {"decodebin3_h264_avc", "video/x-h264,stream-format=avc ! decodebin3"},
    {"decodebin3_jpeg", "image/jpeg ! decodebin3"},
};

INSTANTIATE_TEST_SUITE_P(Consumers, Autoplug, ::testing::ValuesIn(autoplug_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- A tee branch added while PLAYING -------------------------------------------

GstPadProbeReturn count_buffer(GstPad *, GstPadProbeInfo *, gpointer data) {
  g_atomic_int_inc(static_cast<gint *>(data));
  return GST_PAD_PROBE_OK;
}

// The new branch reconfigures the source; the running branch decodes on and
// the new one receives buffers too.
TEST_F(Negotiation, TeeBranchAddedWhilePlaying) {
  e2e::Pipeline p;
  std::string error;
  ASSERT_TRUE(p.launch("kelmsrc name=src ! video/x-h264,stream-format=avc ! tee name=t "
                       "t. ! queue ! h264parse ! avdec_h264 ! videoconvert ! "
                       "video/x-raw,format=I420 ! appsink name=sink sync=false",
                       error))
      << error;
  std::vector<Picture> pictures;
  ASSERT_NO_FATAL_FAILURE(pull(p, 5, pictures));

  GstElement *queue = gst_element_factory_make("queue", nullptr);
  GstElement *parse = gst_element_factory_make("h264parse", nullptr);
  GstElement *sink = gst_element_factory_make("fakesink", nullptr);
  ASSERT_TRUE(queue && parse && sink);
  g_object_set(sink, "sync", FALSE, nullptr);
  gst_bin_add_many(GST_BIN(p.get()), queue, parse, sink, nullptr);
  ASSERT_TRUE(gst_element_link_many(queue, parse, sink, nullptr));
  gint branch_buffers = 0;
  {
    g_autoptr(GstPad) sink_pad = gst_element_get_static_pad(sink, "sink");
    gst_pad_add_probe(sink_pad, GST_PAD_PROBE_TYPE_BUFFER, count_buffer, &branch_buffers,
                      nullptr);
  }
  gst_element_sync_state_with_parent(sink);
  gst_element_sync_state_with_parent(parse);
  gst_element_sync_state_with_parent(queue);
  ASSERT_TRUE(gst_element_link(p.element("t"), queue));

  ASSERT_NO_FATAL_FAILURE(pull(p, 20, pictures));
  expect_caps_size(p, pictures);
  EXPECT_TRUE(e2e::in_order(pictures)) << e2e::numbers_of(pictures);
  EXPECT_TRUE(wait_until([&] { return g_atomic_int_get(&branch_buffers) >= 5; }, 20000))
      << "the new branch got " << g_atomic_int_get(&branch_buffers) << " buffers";
}

}  // namespace
