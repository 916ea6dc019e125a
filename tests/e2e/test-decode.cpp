/* kelmsrc ! caps ! parser ! decoder ! appsink with Debian's elements, for
 * every format the element delivers: every frame decodes, at the negotiated
 * size, and the frame numbers read back from the pictures run on without a
 * gap.  A row may instead expect a parser's refusal, so that a change on
 * either side is noticed. */
#include "e2e-test.h"

namespace {

using e2e::Picture;

enum class Outcome {
  kDecodes,       /* every frame decodes */
  kCapsRefused,   /* the parser refuses the caps: not-negotiated, no frame */
  kFramesDropped, /* the parser takes the caps but drops every frame */
};

struct DecodeCase {
  const char *name;
  const char *caps;   /* media type and format fields; size and rate added */
  const char *parse;  /* parser (with any caps after it), or "" for raw */
  const char *decode; /* decoder, or "" for raw (videoconvert follows always) */
  int width, height;
  Outcome outcome;
  int key_every;          /* buffers before the decoder: a key frame every n */
  int parameter_set;      /* NAL type that every key buffer must carry, or -1 */
  bool h265;              /* NAL header layout of parameter_set */
  const char *refused_by; /* factory of the element that posts the error */
  const char *refusal;    /* text in the error's message or debug */
};

void PrintTo(const DecodeCase &c, std::ostream *os) { *os << c.name; }

constexpr int kFrames = 30;
constexpr int kKeyInterval = 10;

std::string pipeline_for(const DecodeCase &c) {
  return e2e::decoding_pipeline("kelmsrc name=src num-buffers=" + std::to_string(kFrames) +
                                    " keyframe-interval=" + std::to_string(kKeyInterval),
                                std::string(c.caps) + ",width=" + std::to_string(c.width) +
                                    ",height=" + std::to_string(c.height) + ",framerate=30/1",
                                c.parse, c.decode);
}

class Decode : public SimTest, public ::testing::WithParamInterface<DecodeCase> {};

TEST_P(Decode, EveryFrameDecodesInOrderOrTheParserRefuses) {
  const DecodeCase &c = GetParam();
  e2e::Pipeline p;
  std::string error;
  const std::string description = pipeline_for(c);
  ASSERT_TRUE(p.launch(description, error)) << error << "\n" << description;
  e2e::BufferTap feed(p.element("feed"), c.parameter_set, c.h265);

  if (c.outcome != Outcome::kDecodes) {
    g_autoptr(GstMessage) end = p.wait_end();
    ASSERT_NE(end, nullptr) << "neither an error nor EOS";
    ASSERT_EQ(GST_MESSAGE_TYPE(end), GST_MESSAGE_ERROR) << "the stream was taken after all";
    g_autoptr(GError) err = nullptr;
    g_autofree gchar *debug = nullptr;
    gst_message_parse_error(end, &err, &debug);
    EXPECT_EQ(err->domain, GST_STREAM_ERROR);
    const std::string text = std::string(err->message) + " / " + (debug ? debug : "");
    EXPECT_NE(text.find(c.refusal), std::string::npos) << text;
    GstElementFactory *factory = gst_element_get_factory(GST_ELEMENT(GST_MESSAGE_SRC(end)));
    ASSERT_NE(factory, nullptr);
    EXPECT_STREQ(GST_OBJECT_NAME(factory), c.refused_by);
    EXPECT_EQ(feed.count(), 0u) << "buffers got past the parser";
    return;
  }

  std::vector<Picture> pictures;
  ASSERT_TRUE(e2e::pull_pictures(p, kFrames, pictures, error)) << error;
  for (size_t i = 0; i < pictures.size(); ++i) {
    ASSERT_EQ(pictures[i].width, c.width) << "picture " << i;
    ASSERT_EQ(pictures[i].height, c.height) << "picture " << i;
  }
  EXPECT_TRUE(e2e::in_order(pictures))
      << "frame numbers: " << e2e::numbers_of(pictures)
      << "(frames the camera dropped: " << counters().dropped_frames << ", missed captures: "
      << counters().missed_captures << ")";
  /* num-buffers ends the stream: nothing more, and EOS reaches the sink. */
  g_autoptr(GstSample) extra = p.pull();
  EXPECT_EQ(extra, nullptr);
  EXPECT_TRUE(gst_app_sink_is_eos(GST_APP_SINK(p.element("sink"))));

  /* What reached the decoder, as the parser (or the element, for raw) saw it. */
  const std::vector<e2e::SeenBuffer> seen = feed.seen();
  ASSERT_EQ(seen.size(), size_t(kFrames));
  for (size_t i = 0; i < seen.size(); ++i) {
    const bool key = i % c.key_every == 0;
    EXPECT_EQ(seen[i].delta, !key) << "buffer " << i;
    if (key && c.parameter_set >= 0) {
      EXPECT_TRUE(seen[i].has_parameter_set) << "key buffer " << i << " without in-band headers";
    }
  }
}

/* H.264 SPS, H.265 SPS: in-band headers of byte-stream output. */
constexpr int kH264Sps = 7, kH265Sps = 33;

INSTANTIATE_TEST_SUITE_P(
    Formats, Decode,
    ::testing::Values(
        DecodeCase{"h264_avc", "video/x-h264,stream-format=avc,alignment=au", "h264parse",
                   "avdec_h264", 320, 240, Outcome::kDecodes, kKeyInterval, -1, false, "", ""},
        DecodeCase{"h264_avc_640x480", "video/x-h264,stream-format=avc,alignment=au", "h264parse",
                   "avdec_h264", 640, 480, Outcome::kDecodes, kKeyInterval, -1, false, "", ""},
        /* Byte-stream straight from the element: parameter sets in band in
         * every key frame, no codec_data. */
        DecodeCase{"h264_bytestream", "video/x-h264,stream-format=byte-stream,alignment=au",
                   "h264parse", "avdec_h264", 320, 240, Outcome::kDecodes, kKeyInterval, kH264Sps,
                   false, "", ""},
        /* avc through the parser, which converts to byte-stream. */
        DecodeCase{"h264_bytestream_from_parser", "video/x-h264,stream-format=avc,alignment=au",
                   "h264parse config-interval=-1 ! video/x-h264,stream-format=byte-stream",
                   "avdec_h264", 320, 240, Outcome::kDecodes, kKeyInterval, kH264Sps, false, "",
                   ""},
        DecodeCase{"h265_hvc1", "video/x-h265,stream-format=hvc1,alignment=au", "h265parse",
                   "avdec_h265", 320, 240, Outcome::kDecodes, kKeyInterval, -1, true, "", ""},
        DecodeCase{"h265_bytestream", "video/x-h265,stream-format=byte-stream,alignment=au",
                   "h265parse", "avdec_h265", 320, 240, Outcome::kDecodes, kKeyInterval, kH265Sps,
                   true, "", ""},
        DecodeCase{"h265_bytestream_from_parser", "video/x-h265,stream-format=hvc1,alignment=au",
                   "h265parse config-interval=-1 ! video/x-h265,stream-format=byte-stream",
                   "avdec_h265", 320, 240, Outcome::kDecodes, kKeyInterval, kH265Sps, true, "", ""},
        DecodeCase{"av1", "video/x-av1", "av1parse", "av1dec", 320, 240, Outcome::kDecodes,
                   kKeyInterval, -1, false, "", ""},
        DecodeCase{"jpeg", "image/jpeg", "jpegparse", "jpegdec", 320, 240, Outcome::kDecodes, 1, -1,
                   false, "", ""},
        DecodeCase{"nv12", "video/x-raw,format=NV12", "", "", 320, 240, Outcome::kDecodes, 1, -1,
                   false, "", ""},
        DecodeCase{"gray8", "video/x-raw,format=GRAY8", "", "", 320, 240, Outcome::kDecodes, 1, -1,
                   false, "", ""}),
    [](const auto &info) { return std::string(info.param.name); });

} /* namespace */
