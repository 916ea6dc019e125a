/* The caps query: the pad template until a channel is known, then what the
 * channel really gives (its formats, the sizes it lists as delivered after
 * the rotation, a range when it scales freely); and the error that names
 * what was asked and what the channel gives when nothing fits. */
#include <string>

#include "negotiation-common.h"

namespace {

struct QueryCase {
  const char *name;
  const char *channel; /* extra members of channel 1, or NULL */
  std::vector<Prop> props;
  std::vector<const char *> present;           /* media types answered */
  std::vector<const char *> absent;            /* media types not answered */
  std::vector<std::pair<int, int>> h264_sizes; /* fixed H.264 sizes, in order */
  bool h264_range;                             /* a range structure for H.264 */
};
PRINT_ROW_AS_NAME(QueryCase)

class CapsQuery : public NegotiationTest, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(CapsQuery, AnswersWhatTheChannelGives) {
  const QueryCase &c = GetParam();
  if (c.channel) load_channel(c.channel);
  SourceHarness k("video/x-raw", c.props, kNegotiating);
  ASSERT_EQ(gst_element_set_state(k.element(), GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
  g_autoptr(GstCaps) caps = gst_pad_query_caps(k.basesrc()->srcpad, nullptr);
  for (const char *name : c.present) {
    g_autoptr(GstCaps) wanted = gst_caps_new_empty_simple(name);
    EXPECT_TRUE(gst_caps_can_intersect(caps, wanted)) << name << " missing from " << caps;
  }
  for (const char *name : c.absent) {
    g_autoptr(GstCaps) unwanted = gst_caps_new_empty_simple(name);
    EXPECT_FALSE(gst_caps_can_intersect(caps, unwanted)) << name << " in " << caps;
  }
  std::vector<std::pair<int, int>> sizes;
  bool range = false;
  for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
    const GstStructure *s = gst_caps_get_structure(caps, i);
    if (!gst_structure_has_name(s, "video/x-h264")) continue;
    gint width, height;
    if (gst_structure_get_int(s, "width", &width) && gst_structure_get_int(s, "height", &height))
      sizes.emplace_back(width, height);
    else
      range = true;
  }
  EXPECT_EQ(sizes, c.h264_sizes);
  EXPECT_EQ(range, c.h264_range);
}

/* clang-format off */
const QueryCase query_cases[] = {
    {"default_channel", nullptr, {},
     {"image/jpeg", "video/x-h264", "video/x-h265", "video/x-av1", "video/x-raw"}, {},
     {{1920, 1080}, {1280, 720}, {800, 600}, {640, 480}, {320, 240}}, true},
    {"no_jpeg", "\"formats\": [\"h264\", \"yuv\"]", {}, {"video/x-h264", "video/x-raw"},
     {"image/jpeg", "video/x-h265", "video/x-av1"},
     {{1920, 1080}, {1280, 720}, {800, 600}, {640, 480}, {320, 240}}, true},
    {"listed_sizes_only",
     "\"free_scaling\": false, \"resolutions\": [\"640x480\", \"320x240\"]", {}, {}, {},
     {{640, 480}, {320, 240}}, false},
    {"quarter_turn", "\"free_scaling\": false, \"resolutions\": [\"640x480\"]",
     {{"rotation", "90"}}, {}, {}, {{480, 640}}, false},
    {"profile_quarter_turn",
     "\"free_scaling\": false, \"resolutions\": [\"640x480\"], "
     "\"profiles\": {\"default\": {\"rotation\": 270}}",
     {}, {}, {}, {{480, 640}}, false},
};
/* clang-format on */

INSTANTIATE_TEST_SUITE_P(Channels, CapsQuery, ::testing::ValuesIn(query_cases),
                         [](const auto &info) { return std::string(info.param.name); });

/* Before any channel is known (NULL state) nothing asks the library. */
TEST_F(NegotiationTest, CapsQueryBeforeAChannelIsTheTemplate) {
  SourceHarness k("video/x-raw", {}, kNegotiating);
  gst_element_set_state(k.element(), GST_STATE_NULL);
  const guint calls = kelm_sim_call_count("kelm_channel_get");
  g_autoptr(GstCaps) caps = gst_pad_query_caps(k.basesrc()->srcpad, nullptr);
  g_autoptr(GstCaps) templ = gst_pad_get_pad_template_caps(k.basesrc()->srcpad);
  EXPECT_TRUE(gst_caps_is_equal(caps, templ));
  EXPECT_EQ(kelm_sim_call_count("kelm_channel_get"), calls);
}

/* ---- Format choice ------------------------------------------------------------- */

struct ChoiceCase {
  const char *name;
  const char *sink_caps;
  const char *media_type; /* negotiated, or NULL: nothing fits */
};
PRINT_ROW_AS_NAME(ChoiceCase)

class FormatChoice : public NegotiationTest, public ::testing::WithParamInterface<ChoiceCase> {};

/* On a channel without JPEG, downstream's first wish that the channel gives
 * is taken; when it gives none, the error names both sides. */
TEST_P(FormatChoice, OnAChannelWithoutJpeg) {
  const ChoiceCase &c = GetParam();
  load_channel(
      "\"formats\": [\"h264\", \"yuv\"], \"free_scaling\": false, "
      "\"resolutions\": [\"640x480\"]");
  SourceHarness k(c.sink_caps, {}, kNegotiating);
  const bool negotiated = k.play();
  if (!c.media_type) {
    ASSERT_FALSE(negotiated);
    const std::vector<PostedError> errors = k.element_errors();
    ASSERT_EQ(errors.size(), 1u);
    const PostedError &e = errors[0];
    EXPECT_EQ(e.domain, GST_CORE_ERROR);
    EXPECT_EQ(e.code, GST_CORE_ERROR_NEGOTIATION);
    EXPECT_NE(e.text.find("asked for image/jpeg"), std::string::npos) << e.text;
    EXPECT_NE(e.text.find("video/x-h264"), std::string::npos) << e.text;
    EXPECT_NE(e.text.find("640x480"), std::string::npos) << e.text;
    EXPECT_EQ(kelm_sim_call_count("kelm_stream_new"), 0u);
    return;
  }
  ASSERT_TRUE(negotiated);
  g_autoptr(GstCaps) caps = k.caps();
  EXPECT_STREQ(gst_structure_get_name(gst_caps_get_structure(caps, 0)), c.media_type);
}

const ChoiceCase choice_cases[] = {
    {"jpeg_first_then_raw", "image/jpeg; video/x-raw,format=NV12", "video/x-raw"},
    {"anything", "ANY", "video/x-h264"},
    {"jpeg_only", "image/jpeg", nullptr},
};

INSTANTIATE_TEST_SUITE_P(Offers, FormatChoice, ::testing::ValuesIn(choice_cases),
                         [](const auto &info) { return std::string(info.param.name); });

/* ---- Caps that fix only some fields --------------------------------------------- */

struct PartialCase {
  const char *name;
  const char *channel; /* extra members of channel 1, or NULL */
  const char *sink_caps;
  std::vector<Key> keys; /* in the stream map */
  gint width, height, fps_n;
};
PRINT_ROW_AS_NAME(PartialCase)

class PartialCaps : public NegotiationTest, public ::testing::WithParamInterface<PartialCase> {};

/* Open fields are fixed inside the offer before the stream is created,
 * nearest to the channel's default (its first size, its rate), to what the
 * channel gives; the stream map carries them. */
TEST_P(PartialCaps, FixedBeforeTheStreamIsCreated) {
  const PartialCase &c = GetParam();
  if (c.channel) load_channel(c.channel);
  SourceHarness k(c.sink_caps, {}, kNegotiating);
  ASSERT_TRUE(k.play());
  g_autoptr(KelmMap) map = stream_map();
  expect_keys(map, c.keys);
  g_autoptr(GstCaps) caps = k.caps();
  const CapsGeometry g = geometry_of(caps);
  EXPECT_EQ(g.width, c.width);
  EXPECT_EQ(g.height, c.height);
  EXPECT_EQ(g.fps_n, c.fps_n);
}

#define RAW "video/x-raw,format=NV12"
#define LISTED "\"free_scaling\": false"

/* clang-format off */
const PartialCase partial_cases[] = {
    {"width_only", nullptr, RAW ",width=1280", {u32("width", 1280), u32("height", 720)}, 1280,
     720, 30},
    {"height_only", nullptr, RAW ",height=480", {u32("width", 640), u32("height", 480)}, 640,
     480, 30},
    {"size_range_listed", LISTED, RAW ",width=[600,900],height=[400,700]",
     {u32("width", 800), u32("height", 600)}, 800, 600, 30},
    {"size_range_scaling_channel", nullptr, RAW ",width=[600,900],height=[400,700]",
     {u32("width", 800), u32("height", 600)}, 800, 600, 30},
    /* No listed size fits: a channel that scales freely gives the width
     * asked in its own shape. */
    {"width_not_listed", nullptr, RAW ",width=1000", {u32("width", 1000), u32("height", 562)},
     1000, 562, 30},
    {"width_not_listed_nor_scaled", LISTED ",\"resolutions\": [\"640x480\", \"320x240\"]",
     RAW ",width=[300,400]", {u32("width", 320), u32("height", 240)}, 320, 240, 30},
    {"rate_range", nullptr, RAW ",width=640,height=480,framerate=[10/1,20/1]",
     {dbl("framerate", 20.0)}, 640, 480, 20},
    {"rate_range_holding_the_channels", nullptr, RAW ",width=640,height=480,framerate=[10/1,60/1]",
     {absent("framerate")}, 640, 480, 30},
    /* A list of raw formats: the subformat is the one the caps name. */
    {"raw_format_list", nullptr, "video/x-raw,format={GRAY8,NV12},width=640,height=480",
     {str("subformat", "NV12")}, 640, 480, 30},
};
/* clang-format on */

INSTANTIATE_TEST_SUITE_P(Offers, PartialCaps, ::testing::ValuesIn(partial_cases),
                         [](const auto &info) { return std::string(info.param.name); });

} /* namespace */
