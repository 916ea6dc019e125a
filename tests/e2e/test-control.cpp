/* Steering a running kelmsrc from the pipeline and the application, seen
 * through Debian's parsers and decoders: key-frame requests (the upstream
 * GstForceKeyUnit event and the "keyframe" signal), "UpdateStreamSettings"
 * with a new bit rate, a frame-rate renegotiation, and rotation.  Effects are
 * read from what the parsers flag, the buffer sizes, the PTS and the decoded
 * pictures; nothing is timed. */
#include <gst/video/video.h>

#include <algorithm>

#include "e2e-test.h"

namespace {

using e2e::Codec;
using e2e::Picture;

constexpr int kWidth = 320, kHeight = 240;

std::string caps_of(const Codec &codec, const char *rate) {
  return std::string(codec.caps) + ",width=" + std::to_string(kWidth) +
         ",height=" + std::to_string(kHeight) + ",framerate=" + rate;
}

/* Starts `p` as kelmsrc (named "src", with `properties`) ! a capsfilter
 * named "caps" ! parser ! decoder ! appsink. */
void launch(e2e::Pipeline &p, const Codec &codec, const std::string &properties,
            const char *rate = "30/1") {
  std::string error;
  const std::string description = e2e::decoding_pipeline(
      "kelmsrc name=src " + properties,
      "capsfilter name=caps caps=\"" + caps_of(codec, rate) + "\"", codec.parse, codec.decode);
  ASSERT_TRUE(p.launch(description, error)) << error << "\n" << description;
}

void pull(const e2e::Pipeline &p, int n, std::vector<Picture> &pictures) {
  std::string error;
  ASSERT_TRUE(e2e::pull_pictures(p, n, pictures, error)) << error;
}

/* ---- Key-frame requests ---------------------------------------------------------- */

enum class Request { kForceKeyUnitEvent, kKeyframeSignal };

struct KeyFrameCase {
  const char *name;
  Codec codec;
  Request request;
};

void PrintTo(const KeyFrameCase &c, std::ostream *os) { *os << c.name; }

class KeyFrameRequest : public SimTest, public ::testing::WithParamInterface<KeyFrameCase> {};

/* With key frames otherwise only at the start, the parser sees a key frame
 * within two frames of the request, and the pictures decode in order across
 * it. */
TEST_P(KeyFrameRequest, GivesAKeyFrameWithinTwoFrames) {
  const KeyFrameCase &c = GetParam();
  e2e::Pipeline p;
  ASSERT_NO_FATAL_FAILURE(launch(p, c.codec, "keyframe-interval=100000"));
  e2e::BufferTap feed(p.element("feed"));
  constexpr int kBefore = 10, kAfter = 10;
  std::vector<Picture> pictures;
  ASSERT_NO_FATAL_FAILURE(pull(p, kBefore, pictures));

  const size_t requested_at = feed.count();
  if (c.request == Request::kForceKeyUnitEvent) {
    EXPECT_TRUE(gst_element_send_event(
        p.element("sink"),
        gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 1)))
        << "the event did not reach the element or was refused";
  } else {
    g_signal_emit_by_name(p.element("src"), "keyframe");
  }
  ASSERT_NO_FATAL_FAILURE(pull(p, kAfter, pictures));
  EXPECT_TRUE(e2e::in_order(pictures)) << "frame numbers: " << e2e::numbers_of(pictures);
  EXPECT_GE(counters().key_frame_requests, 1u);

  const std::vector<e2e::SeenBuffer> seen = feed.seen();
  ASSERT_GE(seen.size(), size_t(kBefore + kAfter));
  EXPECT_FALSE(seen[0].delta) << "the stream does not start with a key frame";
  std::vector<size_t> keys;
  for (size_t i = 1; i < seen.size(); ++i)
    if (!seen[i].delta) keys.push_back(i);
  ASSERT_EQ(keys.size(), 1u) << "key frames besides the first: one expected, by the request";
  EXPECT_GE(keys[0], requested_at);
  EXPECT_LE(keys[0], requested_at + 2) << "requested with " << requested_at << " buffers seen";
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, KeyFrameRequest,
    ::testing::Values(KeyFrameCase{"h264_event", e2e::kH264, Request::kForceKeyUnitEvent},
                      KeyFrameCase{"h264_signal", e2e::kH264, Request::kKeyframeSignal},
                      KeyFrameCase{"h265_event", e2e::kH265, Request::kForceKeyUnitEvent},
                      KeyFrameCase{"h265_signal", e2e::kH265, Request::kKeyframeSignal},
                      KeyFrameCase{"av1_event", e2e::kAv1, Request::kForceKeyUnitEvent},
                      KeyFrameCase{"av1_signal", e2e::kAv1, Request::kKeyframeSignal}),
    [](const auto &info) { return std::string(info.param.name); });

/* ---- New bit rate ---------------------------------------------------------------- */

struct BitrateCase {
  const char *name;
  Codec codec;
  guint from_kbps, to_kbps; /* "bitrate-max" at the start, "videomaxbitrate" sent */
};

void PrintTo(const BitrateCase &c, std::ostream *os) { *os << c.name; }

class BitrateUpdate : public SimTest, public ::testing::WithParamInterface<BitrateCase> {};

/* "UpdateStreamSettings" with another "videomaxbitrate" on a stream that is
 * not shared (the camera caps the bit rate, at a quality of compression 10):
 * the delta frames that follow are at least twice as large or as small on
 * average, the element's "bitrate-max" follows, and every picture still
 * decodes, in order (at 50 kbit/s a few may blur or repeat their predecessor). */
TEST_P(BitrateUpdate, NewMaximumChangesTheFrameSizes) {
  const BitrateCase &c = GetParam();
  e2e::Pipeline p;
  ASSERT_NO_FATAL_FAILURE(launch(p, c.codec,
                                 "is-shared-stream=false bitrate-mode=mbr compression=10 "
                                 "bitrate-max=" +
                                     std::to_string(c.from_kbps)));
  e2e::BufferTap feed(p.element("feed"));
  constexpr int kBefore = 15, kSettle = 5, kAfter = 15;
  std::vector<Picture> pictures;
  ASSERT_NO_FATAL_FAILURE(pull(p, kBefore, pictures));

  const size_t updated_at = feed.count();
  GstStructure *s = gst_structure_new("UpdateStreamSettings", "videomaxbitrate", G_TYPE_INT,
                                      gint(c.to_kbps), nullptr);
  ASSERT_TRUE(gst_element_send_event(p.element("sink"),
                                     gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, s)));
  guint bitrate_max = 0;
  g_object_get(p.element("src"), "bitrate-max", &bitrate_max, nullptr);
  EXPECT_EQ(bitrate_max, c.to_kbps);

  ASSERT_NO_FATAL_FAILURE(pull(p, kSettle + kAfter, pictures));
  EXPECT_TRUE(e2e::in_order(pictures, counters().dropped_frames + counters().missed_captures,
                            pictures.size() / 5))
      << "frame numbers: " << e2e::numbers_of(pictures);
  const std::vector<e2e::SeenBuffer> seen = feed.seen();
  const double before = e2e::mean_delta_size(seen, 1, updated_at);
  const double after = e2e::mean_delta_size(seen, updated_at + kSettle, seen.size());
  ASSERT_GT(before, 0.0);
  ASSERT_GT(after, 0.0) << "no delta frame after the update";
  const double larger = std::max(before, after), smaller = std::min(before, after);
  EXPECT_EQ(after > before, c.to_kbps > c.from_kbps)
      << "before: " << before << " B/frame, after: " << after << " B/frame";
  EXPECT_GT(larger, 2 * smaller) << "before: " << before << " B/frame, after: " << after
                                 << " B/frame";
}

constexpr guint kRichKbps = 8000, kPoorKbps = 50;

INSTANTIATE_TEST_SUITE_P(
    Codecs, BitrateUpdate,
    ::testing::Values(BitrateCase{"h264_lower", e2e::kH264, kRichKbps, kPoorKbps},
                      BitrateCase{"h264_raise", e2e::kH264, kPoorKbps, kRichKbps},
                      BitrateCase{"h265_lower", e2e::kH265, kRichKbps, kPoorKbps},
                      BitrateCase{"h265_raise", e2e::kH265, kPoorKbps, kRichKbps},
                      BitrateCase{"av1_raise", e2e::kAv1, kPoorKbps, kRichKbps}),
    [](const auto &info) { return std::string(info.param.name); });

/* The simulated camera's AV1 encoder under a lower cap: it now starts a new
 * encoder (the old one spent the bits its rate buffer had saved first), and
 * the delta frames shrink (426 -> 250 B at 320x240), but this scene's AV1
 * frames are already close to 50 kbit/s at compression 10, so they cannot
 * halve; kept disabled until the case has a scene rich enough to show it. */
INSTANTIATE_TEST_SUITE_P(DISABLED_CameraAv1LowerCap, BitrateUpdate,
                         ::testing::Values(BitrateCase{"av1_lower", e2e::kAv1, kRichKbps,
                                                       kPoorKbps}),
                         [](const auto &info) { return std::string(info.param.name); });

/* ---- Frame-rate renegotiation ------------------------------------------------------ */

struct RateCase {
  const char *name;
  Codec codec;
  /* The parser starts afresh on the new caps and drops every frame up to
   * the next key frame (av1parse: it detects the stream format again, which
   * takes a temporal unit with a sequence header). */
  bool parser_waits_for_key;
};

void PrintTo(const RateCase &c, std::ostream *os) { *os << c.name; }

class FrameRateRenegotiation : public SimTest, public ::testing::WithParamInterface<RateCase> {};

/* The frame rate of a pad's current caps, 0/1 when it has none. */
std::pair<int, int> framerate_of(GstElement *element) {
  g_autoptr(GstPad) pad = gst_element_get_static_pad(element, "src");
  g_autoptr(GstCaps) caps = gst_pad_get_current_caps(pad);
  int n = 0, d = 1;
  if (caps) gst_structure_get_fraction(gst_caps_get_structure(caps, 0), "framerate", &n, &d);
  return {n, d};
}

/* The capsfilter's frame rate goes from 30/1 to 10/1 and the source is asked
 * to reconfigure: the caps reaching the decoder say 10/1, the PTS spread to
 * the new frame period, and no frame is lost on the way (or, where
 * the parser drops frames up to the next key frame, the pictures resume with
 * that key frame).
 * (Decoders keep the frame rate of their output caps as they first set it,
 * so the rate is read before the decoder.) */
TEST_P(FrameRateRenegotiation, SlowerRateSpreadsThePts) {
  const RateCase &c = GetParam();
  e2e::Pipeline p;
  constexpr int kKeyInterval = 15;
  ASSERT_NO_FATAL_FAILURE(
      launch(p, c.codec, "is-shared-stream=false keyframe-interval=" + std::to_string(kKeyInterval),
             "30/1"));
  e2e::BufferTap feed(p.element("feed"));
  constexpr int kBefore = 10, kInFlight = 2, kAfter = 8;
  std::vector<Picture> pictures;
  ASSERT_NO_FATAL_FAILURE(pull(p, kBefore, pictures));
  EXPECT_EQ(framerate_of(p.element("feed")), std::make_pair(30, 1));

  GstElement *capsfilter = p.element("caps");
  g_autoptr(GstCaps) slower = gst_caps_from_string(caps_of(c.codec, "10/1").c_str());
  g_object_set(capsfilter, "caps", slower, nullptr);
  g_autoptr(GstPad) sinkpad = gst_element_get_static_pad(capsfilter, "sink");
  gst_pad_push_event(sinkpad, gst_event_new_reconfigure());
  ASSERT_TRUE(
      wait_until([&] { return framerate_of(p.element("feed")) == std::make_pair(10, 1); }, 10000))
      << "the caps before the decoder never showed 10/1";
  /* Frames the camera made at the old rate may still be on their way. */
  const size_t changed_at = feed.count() + kInFlight;
  ASSERT_NO_FATAL_FAILURE(pull(p, int(changed_at + kAfter - pictures.size()), pictures));
  if (c.parser_waits_for_key) {
    /* The gap is where the renegotiation happened, after the pictures
     * pulled before it (a frame the camera could not make, on a busy
     * machine, leaves a gap of its own and shifts its key frames), and the
     * pictures after it begin at a key frame: the parser flagged the buffer
     * of the first of them as one. */
    auto gap = std::adjacent_find(
        pictures.begin() + (kBefore - 1), pictures.end(),
        [](const Picture &a, const Picture &b) { return b.number != a.number + 1; });
    ASSERT_NE(gap, pictures.end()) << "no frame lost: the parser no longer waits for a key frame";
    const std::vector<Picture> before(pictures.begin(), gap + 1), after(gap + 1, pictures.end());
    EXPECT_TRUE(e2e::in_order(before)) << e2e::numbers_of(pictures);
    EXPECT_TRUE(e2e::in_order(after)) << e2e::numbers_of(pictures);
    const std::vector<e2e::SeenBuffer> seen = feed.seen();
    ASSERT_GT(seen.size(), before.size());
    EXPECT_FALSE(seen[before.size()].delta)
        << "the pictures after the renegotiation do not begin at a key frame: "
        << e2e::numbers_of(pictures);
  } else {
    EXPECT_TRUE(e2e::in_order(pictures)) << "frame numbers: " << e2e::numbers_of(pictures);
  }

  /* At 10/1 the PTS are a tenth of a second apart, give or take the
   * capture's jitter (compared with the period, not with the spacing at
   * 30/1: a busy machine's camera may fall behind 30 frames a second). */
  const GstClockTime fast = e2e::median_spacing(pictures, 0, kBefore);
  const GstClockTime slow = e2e::median_spacing(pictures, changed_at, pictures.size());
  EXPECT_GE(slow, 90 * GST_MSECOND) << "spacing at 30/1: " << GST_TIME_AS_USECONDS(fast)
                                    << " us, at 10/1: " << GST_TIME_AS_USECONDS(slow) << " us";
}

INSTANTIATE_TEST_SUITE_P(Codecs, FrameRateRenegotiation,
                         ::testing::Values(RateCase{"h264", e2e::kH264, false},
                                           RateCase{"h265", e2e::kH265, false},
                                           RateCase{"av1", e2e::kAv1, true},
                                           RateCase{"jpeg", e2e::kJpeg, false},
                                           RateCase{"nv12", e2e::kNv12, false}),
                         [](const auto &info) { return std::string(info.param.name); });

/* ---- Rotation ---------------------------------------------------------------------- */

struct RotationCase {
  const char *name;
  Codec codec;
  guint rotation;
};

void PrintTo(const RotationCase &c, std::ostream *os) { *os << c.name; }

class Rotation : public SimTest, public ::testing::WithParamInterface<RotationCase> {};

/* A 320x240 resolution turned by 90 or 270 degrees arrives as 240x320
 * pictures whose frame counter reads upright and in order. */
TEST_P(Rotation, QuarterTurnSwapsTheSize) {
  const RotationCase &c = GetParam();
  constexpr int kFrames = 10;
  e2e::Pipeline p;
  std::string error;
  const std::string description = e2e::decoding_pipeline(
      "kelmsrc resolution=" + std::to_string(kWidth) + "x" + std::to_string(kHeight) +
          " rotation=" + std::to_string(c.rotation) + " num-buffers=" + std::to_string(kFrames),
      std::string(c.codec.caps) + ",framerate=30/1", c.codec.parse, c.codec.decode);
  ASSERT_TRUE(p.launch(description, error)) << error << "\n" << description;
  std::vector<Picture> pictures;
  ASSERT_NO_FATAL_FAILURE(pull(p, kFrames, pictures));
  for (size_t i = 0; i < pictures.size(); ++i) {
    EXPECT_EQ(pictures[i].width, kHeight) << "picture " << i;
    EXPECT_EQ(pictures[i].height, kWidth) << "picture " << i;
  }
  EXPECT_TRUE(e2e::in_order(pictures)) << "frame numbers: " << e2e::numbers_of(pictures);
}

INSTANTIATE_TEST_SUITE_P(Codecs, Rotation,
                         ::testing::Values(RotationCase{"h264", e2e::kH264, 90},
                                           RotationCase{"h264_270", e2e::kH264, 270},
                                           RotationCase{"h265", e2e::kH265, 90},
                                           RotationCase{"av1", e2e::kAv1, 90},
                                           RotationCase{"jpeg", e2e::kJpeg, 90},
                                           RotationCase{"nv12", e2e::kNv12, 90},
                                           RotationCase{"gray8", e2e::kGray8, 90}),
                         [](const auto &info) { return std::string(info.param.name); });

} /* namespace */
