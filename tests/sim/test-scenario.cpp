/* The JSON scenario and the JSON-lines trace. */
#include <glib/gstdio.h>
#include <json-glib/json-glib.h>

#include <cstring>
#include <fstream>

#include "sim-helpers.h"

namespace {

// Feeds JSON scenarios to the simulated camera from a string, a file, a documentation page or the
// environment, and checks the outcome through the ordinary channel, input and stream calls. An
// accepted scenario replaces the one in force; a refused one leaves it. The trace tests go the
// other way: calls are made first, then the JSON lines written for them are parsed and compared.
// Scenario and trace belong to the process, so the environment is tried in a child process.
class Scenario : public SimFixture {
 protected:
  // The trace stops before the base teardown, so nothing done there reaches the file, and a test
  // that returned early from a failed ASSERT does not leave tracing on for the next one.
  void TearDown() override {
    kelm_sim_set_trace_file(nullptr, nullptr);
    SimFixture::TearDown();
  }
};

/* A new empty file in the temporary directory, named after `pattern` (its
 * XXXXXX replaced); the path (owned), or NULL when none could be made. */
gchar *new_temp_file(const char *pattern) {
  gchar *path = g_build_filename(g_get_tmp_dir(), pattern, nullptr);
  // g_mkstemp writes the chosen name into path itself and creates the file at once, so no other
  // process can take the name. The XXXXXX may stand before a suffix such as .json.
  const int fd = g_mkstemp(path);
  if (fd < 0) {
    g_free(path);
    return nullptr;
  }
  close(fd);
  return path;
}

struct BadCase {
  // Becomes the last part of the test's name, so it keeps to letters, digits and underscores and
  // is used once.
  const char *name;
  const char *json;
};

// From not_an_object on, the texts are well-formed JSON, so the refusal has to come from a check
// of the content. In duplicate_channel each entry is valid alone; only the repeated number is
// wrong.
const BadCase bad_cases[] = {
    {"not_json", "{"},
    {"not_an_object", "[1]"},
    {"unknown_top_member", R"({"chanels": []})"},
    {"unknown_channel_member", R"({"channels": [{"number": 1, "colour": 1}]})"},
    {"bad_resolution", R"({"channels": [{"number": 1, "resolutions": ["big"]}]})"},
    {"no_resolution", R"({"channels": [{"number": 1, "resolutions": []}]})"},
    {"bad_source", R"({"channels": [{"number": 1, "source": "camera"}]})"},
    {"negative_value", R"({"channels": [{"number": 1, "settings": {"x": -1}}]})"},
    {"duplicate_channel", R"({"channels": [{"number": 1}, {"number": 1}]})"},
    {"unknown_format", R"({"channels": [{"number": 1, "formats": ["vp8"]}]})"},
};

class BadScenario : public Scenario, public ::testing::WithParamInterface<BadCase> {};

TEST_P(BadScenario, IsRefusedAndLeavesTheScenario) {
  g_autoptr(GError) error = nullptr;
  EXPECT_FALSE(kelm_sim_load_scenario(GetParam().json, &error));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, KELM_ERROR_INVALID_ARGUMENT);
  // Channel 1 comes from the default scenario. A load that dropped the old channels before it had
  // checked the new text would make this lookup fail.
  g_autoptr(KelmChannel) ch = kelm_channel_get(1, nullptr);
  EXPECT_NE(ch, nullptr) << "the default scenario stays";
}

INSTANTIATE_TEST_SUITE_P(Scenario, BadScenario, ::testing::ValuesIn(bad_cases),
                         [](const auto &info) { return std::string(info.param.name); });

/* json-glib parses nesting by recursion: a deep enough text overflows its
 * stack.  Refused before it is parsed (brackets inside strings do not count). */
TEST_F(Scenario, DeepNestingIsRefusedBeforeParsing) {
  std::string deep = R"({"channels": [{"number": 1, "settings": {"a": )";
  for (int i = 0; i < 200000; ++i) deep += '[';
  g_autoptr(GError) error = nullptr;
  EXPECT_FALSE(kelm_sim_load_scenario(deep.c_str(), &error));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, KELM_ERROR_INVALID_ARGUMENT);
  // The brackets are never closed, so the text is also bad JSON, which has the same code. Only the
  // message tells that the depth check answered.
  EXPECT_NE(strstr(error->message, "nested"), nullptr) << error->message;
  /* Brackets in texts are not nesting. */
  std::string text(100, '[');
  // A count that ignored quotes would see 104 levels here: four real ones and the hundred in the
  // text.
  const std::string ok = R"({"channels": [{"number": 1, "settings": {"a": ")" + text + "\"}}]}";
  g_clear_error(&error);
  EXPECT_TRUE(kelm_sim_load_scenario(ok.c_str(), &error)) << error->message;
}

TEST_F(Scenario, FileDescribesChannelsAndInputs) {
  g_autofree gchar *path = new_temp_file("kelm-sim-scenario-XXXXXX.json");
  ASSERT_NE(path, nullptr);
  ASSERT_TRUE(g_file_set_contents(path, R"({
    "channels": [
      {"number": 2, "type": "view", "resolutions": [[1280, 960], "640x480"],
       "crop_max": [2592, 1944], "framerate": 15.0, "settings": {"mode": "day", "gain": 1.5, "on": true}},
      {"number": 3, "type": "input", "input": 2}],
    "inputs": [{"number": 2, "video_type": 2, "name": "analog"}]})",
                                  -1, nullptr));
  g_autoptr(GError) error = nullptr;
  ASSERT_TRUE(kelm_sim_load_scenario_file(path, &error)) << error->message;
  // The checks below need only what was loaded; removing the file now leaves nothing behind if one
  // of them returns early.
  g_unlink(path);

  EXPECT_EQ(kelm_channel_get(1, nullptr), nullptr) << "channel 1 is gone";
  g_autoptr(KelmChannel) two = kelm_channel_get(2, nullptr);
  ASSERT_NE(two, nullptr);
  g_autoptr(KelmMap) settings = kelm_channel_get_settings(two, nullptr);
  g_autofree gchar *text = kelm_map_to_string(settings);
  // Keys come out sorted, not in file order, and each value keeps its JSON type: a double, a
  // quoted text, a boolean.
  EXPECT_STREQ(text, "{ gain: 1.5, mode: \"day\", on: true }");
  guint32 w = 0, h = 0;
  ASSERT_TRUE(kelm_channel_get_crop_max(two, &w, &h, nullptr));
  EXPECT_EQ(w, 2592u);
  g_autoptr(KelmMap) filter = kelm_map_new();
  // The result is one flat array that the caller frees, the number of sizes first, then width and
  // height in turn: here 2, 1280, 960, 640, 480.
  g_autofree guint32 *all = kelm_channel_get_resolutions(two, filter, nullptr);
  ASSERT_NE(all, nullptr);
  ASSERT_EQ(all[0], 2u);
  EXPECT_EQ(all[1], 1280u);
  EXPECT_EQ(all[2], 960u);

  g_autoptr(KelmInput) input = kelm_input_new(2, nullptr);
  ASSERT_NE(input, nullptr);
  g_autoptr(KelmMap) info = kelm_input_get_info(input, nullptr);
  EXPECT_EQ(kelm_map_get_uint32(info, "video_type", 0), 2u);
  EXPECT_STREQ(kelm_map_get_string(info, "name", nullptr, nullptr), "analog");

  /* A stream of channel 2 defaults to its first resolution and frame rate. */
  g_autoptr(KelmMap) s = settings_with({{"channel", 2}, {"format", KELM_FORMAT_YUV}});
  g_autoptr(KelmStream) stream = kelm_stream_new(s, nullptr, &error);
  ASSERT_NE(stream, nullptr) << error->message;
  g_autoptr(KelmMap) stream_info = kelm_stream_get_info(stream, nullptr);
  EXPECT_EQ(kelm_map_get_uint32(stream_info, "width", 0), 1280u);
  EXPECT_DOUBLE_EQ(kelm_map_get_double(stream_info, "framerate", 0), 15.0);
}

/* What the camera answers about channel 1, input 1 and a stream made with
 * no settings, as text: two scenarios that answer the same are the same to
 * their users. */
std::string describe_camera() {
  std::string out;
  // Takes over the reference to map and drops it. A null map still adds a line, "(none)", so a
  // missing answer shows up as a difference.
  auto add = [&](KelmMap *map) {
    g_autofree gchar *text = map ? kelm_map_to_string(map) : g_strdup("(none)");
    out += std::string(text) + "\n";
    g_clear_object(&map);
  };
  // Takes over the array and frees it. 2, 1280, 720, 640, 480 gives "1280x720 640x480 "; null
  // gives an empty line.
  auto add_sizes = [&](guint32 *set) {
    for (guint i = 0; set && i < set[0]; ++i)
      out += std::to_string(set[1 + 2 * i]) + "x" + std::to_string(set[2 + 2 * i]) + " ";
    out += "\n";
    g_free(set);
  };
  g_autoptr(KelmChannel) channel = kelm_channel_get(1, nullptr);
  if (!channel) return "no channel 1";
  add(kelm_channel_get_info(channel, nullptr));
  add(kelm_channel_get_settings(channel, nullptr));
  for (guint32 format :
       {KELM_FORMAT_H264, KELM_FORMAT_H265, KELM_FORMAT_JPEG, KELM_FORMAT_YUV, KELM_FORMAT_AV1}) {
    add(kelm_channel_get_stream_profile(channel, "default", format, nullptr));
    g_autoptr(KelmMap) filter = settings_with({{"format", format}});
    add_sizes(kelm_channel_get_resolutions(channel, filter, nullptr));
  }
  g_autoptr(KelmMap) scaled = kelm_map_new();
  kelm_map_set_string(scaled, "legacy", "1000x500");
  add_sizes(kelm_channel_get_resolutions(channel, scaled, nullptr));
  guint32 w = 0, h = 0;
  if (kelm_channel_get_crop_max(channel, &w, &h, nullptr))
    out += "crop " + std::to_string(w) + "x" + std::to_string(h) + "\n";
  g_autoptr(KelmInput) input = kelm_input_new(1, nullptr);
  add(input ? kelm_input_get_info(input, nullptr) : nullptr);
  g_autoptr(KelmMap) none = kelm_map_new();
  g_autoptr(KelmStream) stream = kelm_stream_new(none, nullptr, nullptr);
  KelmMap *info = stream ? kelm_stream_get_info(stream, nullptr) : nullptr;
  // A test that describes the camera twice makes two streams, and their ids alone would make the
  // texts differ.
  if (info) kelm_map_set_uint32(info, "id", 0); /* ids count up */
  add(info);
  return out;
}

/* The reference shows the default scenario as JSON: loaded, it answers as
 * the default does. */
TEST_F(Scenario, ReferenceShowsTheDefaultScenario) {
  g_autofree gchar *path =
      g_build_filename(KELM_DOCS_DIR, "simulated-camera-scenarios.md", nullptr);
  g_autofree gchar *text = nullptr;
  ASSERT_TRUE(g_file_get_contents(path, &text, nullptr, nullptr)) << path;
  // The first JSON block of the page is the one taken, so the default scenario has to stay ahead
  // of any other example there.
  const char *start = strstr(text, "```json\n");
  ASSERT_NE(start, nullptr) << "no JSON block in " << path;
  start += strlen("```json\n");
  const char *end = strstr(start, "```");
  ASSERT_NE(end, nullptr);
  const std::string json(start, end);

  // Taken before the load, which replaces the default scenario.
  const std::string by_default = describe_camera();
  g_autoptr(GError) error = nullptr;
  ASSERT_TRUE(kelm_sim_load_scenario(json.c_str(), &error)) << error->message << "\n" << json;
  EXPECT_EQ(describe_camera(), by_default);
}

// Parses each line with a parser of its own. The objects returned are borrowed from the parsers'
// trees, so the caller keeps the parsers in `keep` alive while it reads them and unrefs them
// afterwards. A line that does not parse is reported and left out.
std::vector<JsonObject *> read_trace(const char *path, std::vector<JsonParser *> &keep) {
  std::vector<JsonObject *> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    JsonParser *parser = json_parser_new();
    keep.push_back(parser);
    if (!json_parser_load_from_data(parser, line.c_str(), -1, nullptr)) {
      ADD_FAILURE() << "not JSON: " << line;
      continue;
    }
    lines.push_back(json_node_get_object(json_parser_get_root(parser)));
  }
  return lines;
}

TEST_F(Scenario, TraceHasOneLinePerCallWithArgumentsAndResults) {
  g_autofree gchar *path = new_temp_file("kelm-sim-trace-XXXXXX.jsonl");
  ASSERT_NE(path, nullptr);
  ASSERT_TRUE(kelm_sim_set_trace_file(path, nullptr));
  // Tracing is already on here, yet only three lines are expected below: loading a scenario,
  // filling a map and dropping the channel and stream at the end of the block leave no line.
  load_scripted_channel(2);
  {
    g_autoptr(KelmChannel) ch = kelm_channel_get(1, nullptr);
    EXPECT_EQ(kelm_channel_get(9, nullptr), nullptr);
    g_autoptr(KelmMap) settings = settings_with({{"channel", 1}, {"format", KELM_FORMAT_YUV}});
    kelm_map_set_double(settings, "framerate", 12.5);
    g_autoptr(KelmStream) stream = kelm_stream_new(settings, nullptr, nullptr);
    ASSERT_NE(stream, nullptr);
  }
  ASSERT_TRUE(kelm_sim_set_trace_file(nullptr, nullptr));

  std::vector<JsonParser *> parsers;
  auto lines = read_trace(path, parsers);
  g_unlink(path);
  ASSERT_EQ(lines.size(), 3u);
  struct Row {
    const char *call;
    bool result;
    gint64 error_code; /* 0 = none */
  } rows[] = {
      {"kelm_channel_get", true, 0},
      {"kelm_channel_get", false, KELM_ERROR_NOT_FOUND},
      {"kelm_stream_new", true, 0},
  };
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(rows[i].call);
    JsonObject *l = lines[i];
    EXPECT_STREQ(json_object_get_string_member(l, "call"), rows[i].call);
    EXPECT_EQ(json_object_get_boolean_member(l, "result"), rows[i].result);
    EXPECT_GT(json_object_get_int_member(l, "time"), 0);
    if (rows[i].error_code)
      EXPECT_EQ(json_object_get_int_member(json_object_get_object_member(l, "error"), "code"),
                rows[i].error_code);
    else
      EXPECT_FALSE(json_object_has_member(l, "error"));
  }
  EXPECT_EQ(json_object_get_int_member(json_object_get_object_member(lines[1], "args"), "number"),
            9);
  JsonObject *settings =
      json_object_get_object_member(json_object_get_object_member(lines[2], "args"), "settings");
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ(json_object_get_int_member(settings, "format"), KELM_FORMAT_YUV);
  EXPECT_DOUBLE_EQ(json_object_get_double_member(settings, "framerate"), 12.5);
  // Last, because lines and settings point into the parsers' trees.
  for (JsonParser *p : parsers) g_object_unref(p);
}

} /* namespace */

namespace {

/* The environment is read once, at first use: run this test binary again
 * with KELM_SIM_SCENARIO and KELM_SIM_TRACE set, in a child whose only test
 * (this one, in child mode) checks what the camera became. */
TEST(Environment, ScenarioAndTraceFromTheEnvironment) {
  // The child returns here; without that it would start a child of its own, and so on without end.
  // Its two lookups, one found and one not, are also the two trace lines the parent counts.
  if (g_getenv("KELM_SIM_ENV_CHILD")) {
    g_autoptr(KelmChannel) five = kelm_channel_get(5, nullptr);
    EXPECT_NE(five, nullptr);
    EXPECT_EQ(kelm_channel_get(1, nullptr), nullptr);
    return;
  }
  g_autofree gchar *dir = g_dir_make_tmp("kelm-sim-env-XXXXXX", nullptr);
  ASSERT_NE(dir, nullptr);
  g_autofree gchar *scenario = g_build_filename(dir, "scenario.json", nullptr);
  g_autofree gchar *trace = g_build_filename(dir, "trace.jsonl", nullptr);
  ASSERT_TRUE(g_file_set_contents(scenario, R"({"channels": [{"number": 5}]})", -1, nullptr));

  g_autofree gchar *self = g_file_read_link("/proc/self/exe", nullptr);
  ASSERT_NE(self, nullptr);
  const gchar *argv[] = {self, "--gtest_filter=Environment.*", nullptr};
  g_auto(GStrv) env = g_get_environ();
  // g_environ_setenv consumes the array and returns the new one, hence the reassignment. Only this
  // copy changes, so the later tests of this process see none of the three variables.
  env = g_environ_setenv(env, "KELM_SIM_ENV_CHILD", "1", TRUE);
  env = g_environ_setenv(env, "KELM_SIM_SCENARIO", scenario, TRUE);
  env = g_environ_setenv(env, "KELM_SIM_TRACE", trace, TRUE);
  gint status = -1;
  g_autoptr(GError) error = nullptr;
  g_autofree gchar *out = nullptr;
  // TRUE means only that the child was started and waited for. Whether its test passed is in the
  // exit status, checked next, and its standard output is kept to explain a failure.
  ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<gchar **>(argv), env, G_SPAWN_DEFAULT, nullptr,
                           nullptr, &out, nullptr, &status, &error))
      << error->message;
  EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr)) << out;

  g_autofree gchar *lines = nullptr;
  ASSERT_TRUE(g_file_get_contents(trace, &lines, nullptr, nullptr));
  EXPECT_NE(strstr(lines, "\"call\":\"kelm_channel_get\""), nullptr) << lines;
  // Without the strip, the newline that ends the last line would give a third, empty piece.
  g_auto(GStrv) split = g_strsplit(g_strstrip(lines), "\n", -1);
  EXPECT_EQ(g_strv_length(split), 2u) << "two calls, two lines";
  g_unlink(scenario);
  g_unlink(trace);
  g_rmdir(dir);
}

} /* namespace */
