/* The video channel and the resolution lookup, as "validated-resolution"
 * and the stream maps show them: what the library is asked (the recorded
 * filter maps and channel numbers) and what the element makes of it. */
#include "element-test.h"

namespace {

constexpr const char *kLookup = "kelm_channel_get_resolutions";

struct ValidatedCase {
  const char *name;
  GstState state;
  const char *resolution;   /* NULL: never set */
  const char *failing_call; /* NULL: none */
  const char *expected;     /* NULL: the property reads NULL */
  bool looked_up;           /* the library was asked for resolutions */
};

const ValidatedCase validated_cases[] = {
    {"WxH", GST_STATE_NULL, "640x480", nullptr, "640x480", true},
    {"named size", GST_STATE_NULL, "vga", nullptr, "640x480", true},
    {"in READY", GST_STATE_READY, "720p", nullptr, "1280x720", true},
    {"nearest larger size", GST_STATE_NULL, "701x501", nullptr, "800x600", true},
    {"first of several answers", GST_STATE_NULL, "", nullptr, "1920x1080", true},
    {"no resolution set", GST_STATE_NULL, nullptr, nullptr, nullptr, false},
    {"no matching resolution", GST_STATE_NULL, "4000x4000", nullptr, nullptr, true},
    {"unknown text", GST_STATE_NULL, "bogus", nullptr, nullptr, true},
    {"lookup refused", GST_STATE_NULL, "640x480", kLookup, nullptr, true},
    {"no channel", GST_STATE_NULL, "640x480", "kelm_channel_get", nullptr, false},
    {"in PAUSED", GST_STATE_PAUSED, "640x480", nullptr, nullptr, false},
    {"in PLAYING", GST_STATE_PLAYING, "640x480", nullptr, nullptr, false},
};

class Validated : public ElementTest, public testing::WithParamInterface<ValidatedCase> {};

void PrintTo(const ValidatedCase &c, std::ostream *os) { *os << c.name; }

TEST_P(Validated, ReadsTheLibrarysAnswer) {
  const ValidatedCase &c = GetParam();
  SourceHarness source(kJpegOpen);
  if (c.resolution) source.set("resolution", c.resolution);
  if (c.state >= GST_STATE_PAUSED) {
    ASSERT_TRUE(source.play());
    ASSERT_NE(gst_element_set_state(source.element(), c.state), GST_STATE_CHANGE_FAILURE);
  } else {
    ASSERT_EQ(gst_element_set_state(source.element(), c.state), GST_STATE_CHANGE_SUCCESS);
  }
  if (c.failing_call)
    kelm_sim_fail_call(c.failing_call, 0, 100, KELM_ERROR_NOT_SUPPORTED, "refused");
  const guint lookups = kelm_sim_call_count(kLookup);

  EXPECT_EQ(source.get("validated-resolution"), c.expected ? c.expected : "NULL");
  EXPECT_EQ(kelm_sim_call_count(kLookup) > lookups, c.looked_up);
  /* Nothing is reported, whatever failed. */
  EXPECT_TRUE(source.errors().empty());
}

INSTANTIATE_TEST_SUITE_P(Channel, Validated, testing::ValuesIn(validated_cases), RowName());

struct FilterCase {
  const char *name;
  std::vector<Prop> props;
  std::vector<Key> keys;
};

/* The filter the lookup hands to the library.  "SAR" goes only once
 * "square-pixel" was set, whatever its value. */
TEST_F(ElementTest, LookupFilterMap) {
  const FilterCase cases[] = {
      {"square-pixel never set",
       {{"resolution", "640x480"}},
       {u32("format", 4294967295u), str("default_video", "PAL"), absent("SAR"),
        str("select", "legacy"), str("legacy", "640x480")}},
      {"square-pixel set to its default",
       {{"resolution", "qvga"}, {"square-pixel", "false"}},
       {str("SAR", "auto"), str("legacy", "qvga")}},
      {"square-pixel on",
       {{"square-pixel", "true"}, {"resolution", "720p"}},
       {str("SAR", "square"), str("legacy", "720p")}},
      {"text passed on unparsed",
       {{"resolution", " 1280 x 720 "}},
       {str("legacy", " 1280 x 720 ")}},
  };
  for (const FilterCase &c : cases) {
    SCOPED_TRACE(c.name);
    SourceHarness source(kJpegOpen, c.props);
    source.get("validated-resolution");
    g_autoptr(KelmMap) filter = recorded(kLookup);
    expect_keys(filter, c.keys);
  }
}

/* After a negotiation the lookup names the negotiated format: stop keeps it. */
TEST_F(ElementTest, LookupAfterStopNamesTheLastFormat) {
  SourceHarness source(kH264ByteStreamCaps, {{"resolution", "640x480"}});
  ASSERT_TRUE(source.play());
  source.stop();
  EXPECT_EQ(source.get("validated-resolution"), "640x480");
  g_autoptr(KelmMap) filter = recorded(kLookup);
  expect_keys(filter, {u32("format", KELM_FORMAT_H264)});
}

struct ChannelCase {
  const char *name;
  const char *channel;
  gint asked;
};

/* The channel object is fetched for the number of "channel" (0 names
 * channel 1), by whichever needs it first. */
TEST_F(ElementTest, ChannelNumberAsked) {
  const ChannelCase cases[] = {
      {"default", nullptr, 1},
      {"channel 0 is channel 1", "0", 1},
      {"channel 3", "3", 3},
  };
  for (const ChannelCase &c : cases) {
    SCOPED_TRACE(c.name);
    for (bool by_getter : {true, false}) {
      SCOPED_TRACE(by_getter ? "fetched by the getter" : "fetched by the fixation");
      const guint calls = kelm_sim_call_count("kelm_channel_get");
      SourceHarness source(kJpegOpen, {{"resolution", "vga"}});
      if (c.channel) source.set("channel", c.channel);
      if (by_getter) {
        EXPECT_EQ(source.get("validated-resolution"), "640x480");
      }
      ASSERT_TRUE(source.play());
      EXPECT_EQ(kelm_sim_call_count("kelm_channel_get"), calls + 1);
      EXPECT_EQ(kelm_sim_recorded_number("kelm_channel_get", -1), c.asked);
    }
  }
}

/* Kept while "channel" names the same channel (0 names channel 1), fetched
 * again when it names another: the lookup and the next stream then ask the
 * new channel (channel 3 lists only 1280x720, so "vga" gives that there). */
TEST_F(ElementTest, ChannelFetchedAgainForAnotherNumber) {
  g_autoptr(GError) error = nullptr;
  ASSERT_TRUE(kelm_sim_load_scenario(
      "{\"channels\": [{\"number\": 1, \"source\": \"scripted\"},"
      "                {\"number\": 3, \"source\": \"scripted\", \"free_scaling\": false,"
      "                 \"resolutions\": [\"1280x720\"]}]}",
      &error))
      << error->message;
  SourceHarness source(kJpegOpen, {{"resolution", "vga"}});
  EXPECT_EQ(source.get("validated-resolution"), "640x480");
  source.set("channel", "0");
  EXPECT_EQ(source.get("validated-resolution"), "640x480");
  ASSERT_TRUE(source.play());
  ASSERT_TRUE(source.restart());
  EXPECT_EQ(kelm_sim_call_count("kelm_channel_get"), 1u);

  source.stop();
  source.set("channel", "3");
  EXPECT_EQ(source.get("validated-resolution"), "1280x720");
  EXPECT_EQ(kelm_sim_call_count("kelm_channel_get"), 2u);
  EXPECT_EQ(kelm_sim_recorded_number("kelm_channel_get", -1), 3);
  ASSERT_TRUE(source.play());
  EXPECT_EQ(kelm_sim_call_count("kelm_channel_get"), 2u);
  g_autoptr(KelmMap) map = stream_map();
  expect_keys(map, {u32("channel", 3), u32("width", 1280), u32("height", 720)});
}

/* A failed acquisition is tried again at the next need. */
TEST_F(ElementTest, FailedChannelTriedAgain) {
  SourceHarness source(kJpegOpen, {{"resolution", "vga"}});
  kelm_sim_fail_call("kelm_channel_get", 0, 1, KELM_ERROR_BUSY, "busy");
  EXPECT_EQ(source.get("validated-resolution"), "NULL");
  EXPECT_EQ(source.get("validated-resolution"), "640x480");
  EXPECT_EQ(kelm_sim_call_count("kelm_channel_get"), 2u);
}

struct RelookupCase {
  const char *name;
  std::vector<Prop> after; /* set after the validated read */
  bool looked_up_again;
  guint width, height;
  const char *text; /* the resolution text then requested */
};

/* Lookups of a resolution text made since the from-th (the caps query asks
 * the channel too, for what it gives). */
guint lookups_of(guint from, const char *text) {
  guint n = 0;
  for (guint i = from; i < kelm_sim_call_count(kLookup); ++i) {
    g_autoptr(KelmMap) filter = recorded(kLookup, gint(i));
    n += g_strcmp0(kelm_map_get_string(filter, "legacy", nullptr, nullptr), text) == 0;
  }
  return n;
}

/* A validated read spares the fixation its lookup, as long as the request
 * it answered still stands. */
TEST_F(ElementTest, FixationUsesTheValidatedResolution) {
  const RelookupCase cases[] = {
      {"unchanged request", {}, false, 640, 480, "vga"},
      {"other properties changed", {{"compression", "50"}}, false, 640, 480, "vga"},
      {"new resolution", {{"resolution", "qvga"}}, true, 320, 240, "qvga"},
      {"square-pixel set", {{"square-pixel", "true"}}, true, 640, 480, "vga"},
      {"another channel", {{"channel", "3"}}, true, 640, 480, "vga"},
  };
  for (const RelookupCase &c : cases) {
    SCOPED_TRACE(c.name);
    SourceHarness source(kJpegOpen, {{"resolution", "vga"}});
    ASSERT_EQ(source.get("validated-resolution"), "640x480");
    source.set(c.after);
    const guint lookups = kelm_sim_call_count(kLookup);
    ASSERT_TRUE(source.play());
    EXPECT_EQ(lookups_of(lookups, c.text) > 0, c.looked_up_again);
    g_autoptr(KelmMap) map = stream_map();
    expect_keys(map, {u32("width", c.width), u32("height", c.height)});
  }
}

} /* namespace */
