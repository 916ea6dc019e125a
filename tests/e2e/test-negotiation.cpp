/* Negotiation as GStreamer's own consumers make it: decodebin and
 * decodebin3 with and without a caps filter, a tee branch added while
 * PLAYING (which reconfigures the source), caps that fix only some fields,
 * a crop window, a caps change while PLAYING (size, stream-format, media
 * type), mp4mux fed without a parser, and a channel without JPEG.  Judged
 * by what users put behind the source: every decoded picture has the size
 * of the caps the source agreed on, raw buffers hold a picture of that
 * size, ffprobe reads the file. */
#include <gst/video/video.h>

#include "e2e-test.h"

namespace {

using e2e::Picture;

/* A small camera, so that decoding stays cheap under the sanitizers; the
 * first listed size is the camera's default. */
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

/* The size the source pad agreed on. */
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

/* Every picture has the source's caps size. */
void expect_caps_size(const e2e::Pipeline &p, const std::vector<Picture> &pictures) {
  int width = 0, height = 0;
  ASSERT_TRUE(source_size(p, width, height));
  for (const Picture &pic : pictures) {
    EXPECT_EQ(pic.width, width);
    EXPECT_EQ(pic.height, height);
  }
}

/* ---- Auto-plugging --------------------------------------------------------------- */

struct AutoplugCase {
  const char *name;
  const char *between; /* what stands between kelmsrc and videoconvert */
};
void PrintTo(const AutoplugCase &c, std::ostream *os) { *os << c.name; }

class Autoplug : public Negotiation, public ::testing::WithParamInterface<AutoplugCase> {};

/* No frame rate is pinned anywhere: the reconfigure that auto-plugging
 * sends must not end the stream. */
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

/* ---- A tee branch added while PLAYING ------------------------------------------- */

GstPadProbeReturn count_buffer(GstPad *, GstPadProbeInfo *, gpointer data) {
  g_atomic_int_inc(static_cast<gint *>(data));
  return GST_PAD_PROBE_OK;
}

/* The new branch reconfigures the source; the running branch decodes on and
 * the new one receives buffers too. */
TEST_F(Negotiation, TeeBranchAddedWhilePlaying) {
  e2e::Pipeline p;
  std::string error;
  ASSERT_TRUE(
      p.launch("kelmsrc name=src ! video/x-h264,stream-format=avc ! tee name=t "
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
    gst_pad_add_probe(sink_pad, GST_PAD_PROBE_TYPE_BUFFER, count_buffer, &branch_buffers, nullptr);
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

/* ---- Caps that fix only some fields, and crop ----------------------------------- */

struct PartialCase {
  const char *name;
  const char *properties; /* of kelmsrc */
  const char *caps;       /* what the capsfilter asks */
  const char *parse, *decode;
  int width, height; /* what the source must agree on */
  int fps_n;         /* its frame rate (denominator 1) */
};
void PrintTo(const PartialCase &c, std::ostream *os) { *os << c.name; }

class Partial : public Negotiation, public ::testing::WithParamInterface<PartialCase> {};

TEST_P(Partial, DecodedPicturesHaveTheAgreedSize) {
  const PartialCase &c = GetParam();
  e2e::Pipeline p;
  std::string error;
  const std::string description = e2e::decoding_pipeline(
      std::string("kelmsrc name=src ") + c.properties, c.caps, c.parse, c.decode);
  ASSERT_TRUE(p.launch(description, error)) << error << "\n" << description;
  std::vector<Picture> pictures;
  ASSERT_NO_FATAL_FAILURE(pull(p, 10, pictures));
  int width = 0, height = 0;
  ASSERT_TRUE(source_size(p, width, height));
  EXPECT_EQ(width, c.width);
  EXPECT_EQ(height, c.height);
  expect_caps_size(p, pictures);
  EXPECT_EQ(pictures.back().fps_n, c.fps_n);
  EXPECT_EQ(pictures.back().fps_d, 1);
}

const PartialCase partial_cases[] = {
    {"h264_width_only", "", "video/x-h264,stream-format=avc,width=320", "h264parse", "avdec_h264",
     320, 240, 30},
    {"h265_height_only", "", "video/x-h265,stream-format=hvc1,height=240", "h265parse",
     "avdec_h265", 320, 240, 30},
    {"raw_size_range", "", "video/x-raw,format=NV12,width=[300,400],height=[200,300]", "", "", 320,
     240, 30},
    {"jpeg_rate_range", "", "image/jpeg,width=320,height=240,framerate=[10/1,20/1]", "jpegparse",
     "jpegdec", 320, 240, 20},
    /* The caps size is the pictures' size; the crop properties choose the
     * part of the sensor they show. */
    {"raw_crop", "crop-width=320 crop-height=240", "video/x-raw,format=NV12,width=640,height=480",
     "", "", 640, 480, 30},
    {"h264_crop", "crop-width=320 crop-height=240 crop-pos-x=16 crop-pos-y=8",
     "video/x-h264,stream-format=avc,width=640,height=480", "h264parse", "avdec_h264", 640, 480,
     30},
};

INSTANTIATE_TEST_SUITE_P(Caps, Partial, ::testing::ValuesIn(partial_cases),
                         [](const auto &info) { return std::string(info.param.name); });

/* Raw buffers hold exactly one picture of the caps size (crop included). */
TEST_F(Negotiation, RawBufferIsOnePictureOfTheCapsSize) {
  e2e::Pipeline p;
  std::string error;
  ASSERT_TRUE(
      p.launch("kelmsrc crop-width=320 crop-height=240 ! "
               "video/x-raw,format=NV12,width=640,height=480 ! "
               "appsink name=sink sync=false",
               error))
      << error;
  for (int i = 0; i < 5; ++i) {
    g_autoptr(GstSample) sample = p.pull();
    ASSERT_NE(sample, nullptr);
    GstVideoInfo info;
    ASSERT_TRUE(gst_video_info_from_caps(&info, gst_sample_get_caps(sample)));
    EXPECT_EQ(GST_VIDEO_INFO_WIDTH(&info), 640);
    EXPECT_EQ(GST_VIDEO_INFO_HEIGHT(&info), 480);
    EXPECT_GE(gst_buffer_get_size(gst_sample_get_buffer(sample)), GST_VIDEO_INFO_SIZE(&info));
    EXPECT_LE(gst_buffer_get_size(gst_sample_get_buffer(sample)),
              GST_VIDEO_INFO_SIZE(&info) + 640 * 2);
  }
}

/* ---- Caps changed while PLAYING ------------------------------------------------ */

struct ChangeCase {
  const char *name;
  const char *before, *after; /* the capsfilter's caps */
  const char *parse, *decode;
  int width, height; /* pictures after the change */
};
void PrintTo(const ChangeCase &c, std::ostream *os) { *os << c.name; }

class Change : public Negotiation, public ::testing::WithParamInterface<ChangeCase> {};

/* The stream is restarted with the new caps: the pictures after the change
 * have the new size, and every camera buffer goes back once. */
TEST_P(Change, RestartsTheStreamWithTheNewCaps) {
  const ChangeCase &c = GetParam();
  e2e::Pipeline p;
  std::string error;
  const std::string description = e2e::decoding_pipeline(
      "kelmsrc name=src", std::string("capsfilter name=caps caps=\"") + c.before + "\"", c.parse,
      c.decode);
  ASSERT_TRUE(p.launch(description, error)) << error << "\n" << description;
  std::vector<Picture> pictures;
  ASSERT_NO_FATAL_FAILURE(pull(p, 5, pictures));

  g_autoptr(GstCaps) after = gst_caps_from_string(c.after);
  g_object_set(p.element("caps"), "caps", after, nullptr);
  /* Pictures of the old stream may still be on their way. */
  bool changed = false;
  for (int i = 0; i < 60 && !changed; ++i) {
    std::vector<Picture> one;
    ASSERT_NO_FATAL_FAILURE(pull(p, 1, one));
    changed = one[0].width == c.width && one[0].height == c.height;
  }
  ASSERT_TRUE(changed) << "no picture of the new size";
  pictures.clear();
  ASSERT_NO_FATAL_FAILURE(pull(p, 10, pictures));
  expect_caps_size(p, pictures);
  EXPECT_EQ(pictures.back().width, c.width);
  EXPECT_EQ(kelm_sim_call_count("kelm_stream_new"), 2u);
  p.stop();
  EXPECT_TRUE(kelm_sim_wait_idle(0, 20 * G_USEC_PER_SEC));
  const KelmSimCounters counters = ::counters();
  EXPECT_EQ(counters.double_unrefs, 0u);
  EXPECT_EQ(counters.lost, 0u);
}

const ChangeCase change_cases[] = {
    {"raw_size", "video/x-raw,format=NV12,width=640,height=480",
     "video/x-raw,format=NV12,width=320,height=240", "", "", 320, 240},
    {"h264_size", "video/x-h264,stream-format=avc,width=640,height=480",
     "video/x-h264,stream-format=avc,width=320,height=240", "h264parse", "avdec_h264", 320, 240},
    {"h264_stream_format", "video/x-h264,stream-format=avc,width=320,height=240",
     "video/x-h264,stream-format=byte-stream,width=640,height=480", "h264parse", "avdec_h264", 640,
     480},
    {"raw_to_gray8", "video/x-raw,format=NV12,width=640,height=480",
     "video/x-raw,format=GRAY8,width=320,height=240", "", "", 320, 240},
};

INSTANTIATE_TEST_SUITE_P(Caps, Change, ::testing::ValuesIn(change_cases),
                         [](const auto &info) { return std::string(info.param.name); });

/* ---- mp4mux without a parser ------------------------------------------------------ */

struct MuxCase {
  const char *name;
  const char *caps;
  const char *codec; /* ffprobe's codec_name */
};
void PrintTo(const MuxCase &c, std::ostream *os) { *os << c.name; }

class MuxWithoutParser : public Negotiation, public ::testing::WithParamInterface<MuxCase> {};

/* The first caps already carry the record, so mp4mux takes the stream as
 * it comes and ffprobe reads every frame at the caps size. */
TEST_P(MuxWithoutParser, FileHoldsEveryFrame) {
  const MuxCase &c = GetParam();
  e2e::TempDir dir;
  const std::string file = dir.file("out.mp4");
  e2e::Pipeline p;
  std::string error;
  ASSERT_TRUE(p.launch(std::string("kelmsrc num-buffers=30 ! ") + c.caps +
                           ",width=320,height=240 ! mp4mux ! filesink location=" + file,
                       error))
      << error;
  g_autoptr(GstMessage) end = p.wait_end();
  ASSERT_NE(end, nullptr);
  ASSERT_EQ(GST_MESSAGE_TYPE(end), GST_MESSAGE_EOS);
  p.stop();
  e2e::ProbeResult probe;
  ASSERT_TRUE(e2e::ffprobe(file, probe, error)) << error;
  EXPECT_EQ(probe.codec, c.codec);
  EXPECT_EQ(probe.width, 320);
  EXPECT_EQ(probe.height, 240);
  EXPECT_EQ(probe.frames, 30);
}

const MuxCase mux_cases[] = {
    {"h264_avc", "video/x-h264,stream-format=avc", "h264"},
    {"h265_hvc1", "video/x-h265,stream-format=hvc1", "hevc"},
};

INSTANTIATE_TEST_SUITE_P(Formats, MuxWithoutParser, ::testing::ValuesIn(mux_cases),
                         [](const auto &info) { return std::string(info.param.name); });

/* ---- A channel without JPEG -------------------------------------------------------- */

/* decodebin asks for anything: the camera's first format is chosen, not
 * the pad template's JPEG; a filter that prefers JPEG gets what remains. */
TEST(ChannelWithoutJpeg, FormatsTheChannelGives) {
  struct Row {
    const char *name, *between, *media_type;
  };
  const Row rows[] = {
      {"decodebin", "decodebin", "video/x-h264"},
      {"jpeg_preferred", "capsfilter caps=\"image/jpeg; video/x-h265\" ! decodebin",
       "video/x-h265"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    kelm_sim_reset();
    g_autoptr(GError) load_error = nullptr;
    ASSERT_TRUE(kelm_sim_load_scenario(
        R"({"channels": [{"number": 1, "resolutions": ["320x240"], "formats": ["h264", "h265"]}]})",
        &load_error));
    e2e::Pipeline p;
    std::string error;
    ASSERT_TRUE(
        p.launch(std::string("kelmsrc name=src ! ") + row.between +
                     " ! videoconvert ! video/x-raw,format=I420 ! appsink name=sink sync=false",
                 error))
        << error;
    std::vector<Picture> pictures;
    ASSERT_NO_FATAL_FAILURE(pull(p, 5, pictures));
    g_autoptr(GstPad) pad = gst_element_get_static_pad(p.element("src"), "src");
    g_autoptr(GstCaps) caps = gst_pad_get_current_caps(pad);
    ASSERT_NE(caps, nullptr);
    EXPECT_STREQ(gst_structure_get_name(gst_caps_get_structure(caps, 0)), row.media_type);
    expect_caps_size(p, pictures);
  }
  kelm_sim_reset();
}

} /* namespace */
