/* Channels and inputs: descriptions, errors, and the resolution lookup. */
#include "sim-helpers.h"

namespace {

// Queries channels and inputs for their descriptions and resolutions and compares the answers with
// what the active scenario says, first the default one and then scenarios loaded as JSON text. The
// fixture resets the scenario before each test, so a test that needs another one loads it before
// it fetches the channel. Refusals and resolution lookups are tables: a row holds the input and
// the expected code or list, and one shared body runs it. Handles, maps and arrays are held in
// g_autoptr or g_autofree variables, so they are released before the fixture's idle check.
class Channels : public SimFixture {};

TEST_F(Channels, DefaultScenarioLooksLikeACamera) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(KelmChannel) channel = kelm_channel_get(1, &error);
  // The message is evaluated only when the assertion fails, so error is not dereferenced while it
  // is still NULL.
  ASSERT_NE(channel, nullptr) << error->message;
  EXPECT_EQ(kelm_channel_get_number(channel), 1u);

  g_autoptr(KelmMap) info = kelm_channel_get_info(channel, &error);
  ASSERT_NE(info, nullptr);
  EXPECT_STREQ(kelm_map_get_string(info, "type", nullptr, nullptr), "input");

  guint32 w = 0, h = 0;
  ASSERT_TRUE(kelm_channel_get_crop_max(channel, &w, &h, &error));
  EXPECT_EQ(w, 1920u);
  EXPECT_EQ(h, 1080u);

  g_autoptr(KelmMap) profile =
      kelm_channel_get_stream_profile(channel, "default", KELM_FORMAT_H264, &error);
  ASSERT_NE(profile, nullptr);
  // The fallback 99 differs from the expected 0, so a missing key fails here instead of passing as
  // a rotation of 0.
  EXPECT_EQ(kelm_map_get_uint32(profile, "rotation", 99), 0u);

  g_autoptr(KelmMap) settings = kelm_channel_get_settings(channel, &error);
  ASSERT_NE(settings, nullptr);

  g_autoptr(KelmInput) input = kelm_input_new(1, &error);
  ASSERT_NE(input, nullptr);
  g_autoptr(KelmMap) input_info = kelm_input_get_info(input, &error);
  ASSERT_NE(input_info, nullptr);
  // Checks the type and not the value, because a getter would hide an absent key behind its
  // default.
  EXPECT_EQ(kelm_map_get_value_type(input_info, "video_type"), KELM_MAP_TYPE_UINT32);
}

/* Calls that must fail, each with the code a camera gives. */
TEST_F(Channels, RefusalsCarryProperCodes) {
  g_autoptr(KelmChannel) channel = kelm_channel_get(1, nullptr);
  ASSERT_NE(channel, nullptr);
  struct Row {
    const char *name;
    // A plain function pointer, so the lambdas cannot capture and get the channel and the error
    // slot as arguments. They return true when the call succeeded, which is the failing outcome
    // for the test.
    bool (*call)(KelmChannel *, GError **);
    gint code;
  } rows[] = {
      {"unknown_channel",
       [](KelmChannel *, GError **e) { return kelm_channel_get(7, e) != nullptr; },
       KELM_ERROR_NOT_FOUND},
      {"unknown_input", [](KelmChannel *, GError **e) { return kelm_input_new(9, e) != nullptr; },
       KELM_ERROR_NOT_FOUND},
      {"unknown_profile",
       [](KelmChannel *c, GError **e) {
         g_autoptr(KelmMap) p = kelm_channel_get_stream_profile(c, "night", KELM_FORMAT_H264, e);
         return p != nullptr;
       },
       KELM_ERROR_NOT_FOUND},
      {"profile_of_unknown_format",
       [](KelmChannel *c, GError **e) {
         g_autoptr(KelmMap) p = kelm_channel_get_stream_profile(c, "default", 77, e);
         return p != nullptr;
       },
       KELM_ERROR_NOT_SUPPORTED},
      {"resolutions_of_unknown_format",
       [](KelmChannel *c, GError **e) {
         g_autoptr(KelmMap) f = kelm_map_new();
         kelm_map_set_uint32(f, "format", 77);
         // The answer is an allocated array and not an object, so g_autofree releases it if the
         // call unexpectedly succeeds.
         g_autofree guint32 *set = kelm_channel_get_resolutions(c, f, e);
         return set != nullptr;
       },
       KELM_ERROR_NOT_SUPPORTED},
      {"resolutions_bad_sar",
       [](KelmChannel *c, GError **e) {
         g_autoptr(KelmMap) f = kelm_map_new();
         kelm_map_set_string(f, "SAR", "wide");
         g_autofree guint32 *set = kelm_channel_get_resolutions(c, f, e);
         return set != nullptr;
       },
       KELM_ERROR_INVALID_ARGUMENT},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    // Declared inside the loop because GLib wants the error slot to be NULL on entry; a leftover
    // from the previous row would break that rule.
    g_autoptr(GError) error = nullptr;
    EXPECT_FALSE(r.call(channel, &error));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain, KELM_ERROR);
    EXPECT_EQ(error->code, r.code);
  }
}

/* Scenario of the lookup table: a fixed list, no free scaling. */
constexpr const char *lookup_scenario = R"({"channels": [{"number": 1,
    "resolutions": ["1920x1080", "1280x720", "800x600", "640x480", "320x240"],
    "formats": ["h264", "jpeg", "yuv"], "free_scaling": false}]})";

// One lookup. The format is put into the filter in every row, with G_MAXUINT32 where the row names
// no particular format, while the two texts can be left out.
struct LookupCase {
  const char *name;
  guint32 format;
  const char *legacy; /* NULL: key absent */
  const char *sar;    /* NULL: key absent */
  // Empty means a successful answer with a count of 0, which is different from the NULL that comes
  // with an error.
  std::vector<std::pair<guint32, guint32>> expected;
};

// Nearest larger means the smallest listed size that covers both sides: for 1024x576, 800x600 is
// too narrow, so 1280x720 is given. PAL CIF is 352x288, which 320x240 cannot hold, so 640x480
// follows. Nothing covers 3840x2160, and the list comes back empty.
const LookupCase lookup_cases[] = {
    {"exact", G_MAXUINT32, "1280x720", nullptr, {{1280, 720}}},
    {"exact_with_format_and_sar", KELM_FORMAT_JPEG, "640x480", "square", {{640, 480}}},
    {"nearest_larger", KELM_FORMAT_H264, "1024x576", "auto", {{1280, 720}}},
    {"too_large", G_MAXUINT32, "3840x2160", nullptr, {}},
    {"named_pal_cif_is_nearest_larger", G_MAXUINT32, "CIF", nullptr, {{640, 480}}},
    {"max", G_MAXUINT32, "max", nullptr, {{1920, 1080}}},
    {"min", G_MAXUINT32, "min", nullptr, {{320, 240}}},
    {"unknown_text", G_MAXUINT32, "sharp", nullptr, {}},
    {"format_not_on_channel", KELM_FORMAT_AV1, "640x480", nullptr, {}},
    {"no_text_lists_all",
     G_MAXUINT32,
     nullptr,
     nullptr,
     {{1920, 1080}, {1280, 720}, {800, 600}, {640, 480}, {320, 240}}},
};

class Lookup : public SimFixture, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(Lookup, AnswersCountThenPairs) {
  ASSERT_TRUE(kelm_sim_load_scenario(lookup_scenario, nullptr));
  const LookupCase &c = GetParam();
  g_autoptr(KelmChannel) channel = kelm_channel_get(1, nullptr);
  ASSERT_NE(channel, nullptr);
  g_autoptr(KelmMap) filter = kelm_map_new();
  kelm_map_set_uint32(filter, "format", c.format);
  // Set for all rows, though it matters to the CIF row: the size behind that name depends on the
  // video standard.
  kelm_map_set_string(filter, "default_video", "PAL");
  if (c.sar) kelm_map_set_string(filter, "SAR", c.sar);
  kelm_map_set_string(filter, "select", "legacy");
  if (c.legacy) kelm_map_set_string(filter, "legacy", c.legacy);

  g_autoptr(GError) error = nullptr;
  g_autofree guint32 *set = kelm_channel_get_resolutions(channel, filter, &error);
  ASSERT_NE(set, nullptr) << error->message;
  std::vector<std::pair<guint32, guint32>> got;
  // The array is a count followed by width and height pairs, so pair 0 is at set[1] and set[2],
  // and pair 1 at set[3] and set[4]. With a count of 0 nothing past set[0] is read.
  for (guint32 i = 0; i < set[0]; ++i) got.emplace_back(set[1 + 2 * i], set[2 + 2 * i]);
  EXPECT_EQ(got, c.expected);

  /* The filter is recorded as passed. */
  g_autoptr(KelmMap) recorded = kelm_sim_recorded_map("kelm_channel_get_resolutions", -1);
  ASSERT_NE(recorded, nullptr);
  // The text form lists keys in ascending order with their types, so comparing two texts compares
  // whole maps whatever the order of insertion.
  g_autofree gchar *a = kelm_map_to_string(recorded);
  g_autofree gchar *b = kelm_map_to_string(filter);
  EXPECT_STREQ(a, b);
}

// The row names become part of the test names, so they must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Channels, Lookup, ::testing::ValuesIn(lookup_cases),
                         [](const auto &info) { return std::string(info.param.name); });

/* With free scaling (the default) any even size up to the sensor is given. */
TEST_F(Channels, FreeScalingGivesTheSizeAsked) {
  g_autoptr(KelmChannel) channel = kelm_channel_get(1, nullptr);
  g_autoptr(KelmMap) filter = kelm_map_new();
  kelm_map_set_string(filter, "legacy", "1024x576");
  // The lookup table rounds this same request up to 1280x720, since its scenario turns free
  // scaling off. Here the size must come back unchanged as the single pair.
  g_autofree guint32 *set = kelm_channel_get_resolutions(channel, filter, nullptr);
  ASSERT_NE(set, nullptr);
  ASSERT_EQ(set[0], 1u);
  EXPECT_EQ(set[1], 1024u);
  EXPECT_EQ(set[2], 576u);
}

/* Per-format profiles overlay the plain one; crop_max null or a code fails
 * the crop query with that code. */
TEST_F(Channels, ScenarioProfilesAndCropAnswers) {
  ASSERT_TRUE(kelm_sim_load_scenario(R"({"channels": [
      {"number": 1, "profiles": {"default": {"rotation": 90, "x": 1}, "default.jpeg": {"rotation": 180}}},
      {"number": 2, "type": "view", "crop_max": null},
      {"number": 3, "type": "composite", "crop_max": 6}]})",
                                     nullptr));
  g_autoptr(KelmChannel) one = kelm_channel_get(1, nullptr);
  g_autoptr(KelmMap) h264 =
      kelm_channel_get_stream_profile(one, "default", KELM_FORMAT_H264, nullptr);
  g_autoptr(KelmMap) jpeg =
      kelm_channel_get_stream_profile(one, "default", KELM_FORMAT_JPEG, nullptr);
  ASSERT_TRUE(h264 && jpeg);
  EXPECT_EQ(kelm_map_get_uint32(h264, "rotation", 0), 90u);
  EXPECT_EQ(kelm_map_get_uint32(jpeg, "rotation", 0), 180u);
  // The JPEG overlay sets rotation alone, so x can only come from the plain profile: 180 replaces
  // 90 and x stays 1. Without the overlay rule this would read the fallback 0.
  EXPECT_EQ(kelm_map_get_uint32(jpeg, "x", 0), 1u);

  // Channel 2 has a null crop_max and must answer not available; channel 3 gives the number 6,
  // which must come back as the access denied code.
  const std::pair<guint, gint> crops[] = {{2, KELM_ERROR_NOT_AVAILABLE},
                                          {3, KELM_ERROR_ACCESS_DENIED}};
  for (auto [number, code] : crops) {
    SCOPED_TRACE(number);
    g_autoptr(KelmChannel) ch = kelm_channel_get(number, nullptr);
    ASSERT_NE(ch, nullptr);
    guint32 w = 0, h = 0;
    g_autoptr(GError) error = nullptr;
    EXPECT_FALSE(kelm_channel_get_crop_max(ch, &w, &h, &error));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, code);
  }
}

} /* namespace */
