/* The device provider "kelmdeviceprovider": one Video/Source device per
 * channel of the simulated camera's scenario, with the caps the channel
 * really gives; each device's element streams into the elements users put
 * behind it; gst-device-monitor-1.0's launch lines work as printed. */
#include <gst/app/gstappsink.h>
#include <glib/gstdio.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "test-common.h"

namespace {

/* ---- Helpers ------------------------------------------------------------- */

struct DeviceList {
  GList *devices = nullptr;
  ~DeviceList() { g_list_free_full(devices, gst_object_unref); }
};

GList *probe() {
  g_autoptr(GstDeviceProvider) provider =
      gst_device_provider_factory_get_by_name("kelmdeviceprovider");
  EXPECT_NE(provider, nullptr);
  return provider ? gst_device_provider_get_devices(provider) : nullptr;
}

guint device_channel(GstDevice *device) {
  g_autoptr(GstStructure) props = gst_device_get_properties(device);
  guint channel = 0;
  EXPECT_TRUE(props && gst_structure_get_uint(props, "kelm.channel", &channel));
  return channel;
}

/* What a caps structure offers, the way the scenario describes it: a
 * format name ("jpeg", "h264", "h265", "av1", "nv12", "gray8") and a size. */
using Offer = std::tuple<std::string, gint, gint>;

std::string format_of(const GstStructure *s) {
  const std::string name = gst_structure_get_name(s);
  if (name == "image/jpeg") return "jpeg";
  if (name == "video/x-h264") return "h264";
  if (name == "video/x-h265") return "h265";
  if (name == "video/x-av1") return "av1";
  if (name == "video/x-raw") {
    std::string format = gst_structure_get_string(s, "format");
    std::transform(format.begin(), format.end(), format.begin(), ::tolower);
    return format;
  }
  return name;
}

/* The formats a scenario format name gives as caps. */
std::vector<std::string> caps_formats(const std::string &scenario_format) {
  if (scenario_format == "yuv") return {"nv12", "gray8"};
  return {scenario_format};
}

/* ---- Scenario and expectations -------------------------------------------- */

struct ChannelCase {
  guint number;
  const char *type;
  std::vector<const char *> formats;        /* scenario names */
  std::vector<std::pair<gint, gint>> sizes; /* listed order, as the element gives them */
  gint rate_n, rate_d;                      /* highest frame rate */
};

struct ScenarioCase {
  const char *name;
  const char *scenario; /* nullptr: the default scenario */
  std::vector<ChannelCase> channels;
};

const std::vector<const char *> kAllFormats = {"jpeg", "h264", "h265", "av1", "yuv"};

const ScenarioCase kScenarios[] = {
    {"default_camera",
     nullptr,
     {{1,
       "input",
       kAllFormats,
       {{1920, 1080}, {1280, 720}, {800, 600}, {640, 480}, {320, 240}},
       30,
       1}}},
    {"channels_with_gaps_formats_and_rotation",
     R"({ "channels": [
          { "number": 1, "type": "input", "input": 1,
            "resolutions": ["640x480", "320x240"], "framerate": 25.0 },
          { "number": 3, "type": "view", "resolutions": [[640, 360], [320, 180]],
            "formats": ["jpeg", "yuv"], "framerate": 15.0,
            "profiles": { "default": { "rotation": 90 } } },
          { "number": 64, "type": "composite", "resolutions": ["320x240"],
            "formats": ["h264", "av1"], "framerate": 29.97 },
          { "number": 65, "type": "input", "resolutions": ["320x240"] } ],
        "inputs": [ { "number": 1, "video_type": 0 } ] })",
     {{1, "input", kAllFormats, {{640, 480}, {320, 240}}, 25, 1},
      /* The default profile turns the picture: the element gives 360x640. */
      {3, "view", {"jpeg", "yuv"}, {{360, 640}, {180, 320}}, 15, 1},
      {64, "composite", {"h264", "av1"}, {{320, 240}}, 2997, 100}}},
    {"channel_of_no_format",
     R"({ "channels": [ { "number": 2, "formats": [] },
                        { "number": 5, "input": 5, "resolutions": ["320x240"],
                          "formats": ["h265"] } ],
        "inputs": [ { "number": 5 } ] })",
     {{5, "input", {"h265"}, {{320, 240}}, 30, 1}}},
    {"below_one_frame_a_second",
     R"({ "channels": [ { "number": 1, "resolutions": ["320x240"], "formats": ["jpeg"],
                          "framerate": 0.5 } ] })",
     {{1, "input", {"jpeg"}, {{320, 240}}, 1, 2}}},
};

class DeviceProvider : public SimTest, public ::testing::WithParamInterface<ScenarioCase> {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    if (const char *json = GetParam().scenario) {
      g_autoptr(GError) error = nullptr;
      ASSERT_TRUE(kelm_sim_load_scenario(json, &error)) << error->message;
    }
  }
};

/* ---- Registration --------------------------------------------------------- */

TEST(DeviceProviderFactory, RegisteredByThePlugin) {
  g_autoptr(GstDeviceProviderFactory) factory =
      gst_device_provider_factory_find("kelmdeviceprovider");
  ASSERT_NE(factory, nullptr);
  /* The device monitor only uses providers of at least marginal rank whose
   * class matches its filter. */
  EXPECT_GE(gst_plugin_feature_get_rank(GST_PLUGIN_FEATURE(factory)), guint(GST_RANK_MARGINAL));
  EXPECT_TRUE(gst_device_provider_factory_has_classes(factory, "Video/Source"));
  g_autoptr(GstPlugin) plugin = gst_plugin_feature_get_plugin(GST_PLUGIN_FEATURE(factory));
  ASSERT_NE(plugin, nullptr);
  EXPECT_STREQ(gst_plugin_get_name(plugin), "kelm");
  EXPECT_STREQ(gst_plugin_get_version(plugin), KELM_PROJECT_VERSION);
}

/* ---- Devices and caps ----------------------------------------------------- */

TEST_P(DeviceProvider, DevicesAndCapsMatchTheScenario) {
  const ScenarioCase &c = GetParam();
  DeviceList list;
  list.devices = probe();
  ASSERT_EQ(g_list_length(list.devices), c.channels.size());

  g_autoptr(GstElementFactory) factory = gst_element_factory_find("kelmsrc");
  const GstStaticPadTemplate *templ = static_cast<const GstStaticPadTemplate *>(
      gst_element_factory_get_static_pad_templates(factory)->data);
  g_autoptr(GstCaps) template_caps =
      gst_static_pad_template_get_caps(const_cast<GstStaticPadTemplate *>(templ));

  GList *l = list.devices;
  for (const ChannelCase &ch : c.channels) {
    SCOPED_TRACE("channel " + std::to_string(ch.number));
    GstDevice *device = GST_DEVICE(l->data);
    l = l->next;
    EXPECT_EQ(device_channel(device), ch.number);
    EXPECT_TRUE(gst_device_has_classes(device, "Video/Source"));
    g_autofree gchar *display = gst_device_get_display_name(device);
    EXPECT_EQ(std::string(display),
              "KELM channel " + std::to_string(ch.number) + " (" + ch.type + ")");
    g_autoptr(GstStructure) props = gst_device_get_properties(device);
    EXPECT_STREQ(gst_structure_get_string(props, "device.api"), "kelm");
    EXPECT_STREQ(gst_structure_get_string(props, "kelm.channel-type"), ch.type);

    /* Every format the channel has times every size it lists, in the
     * pad template's order of formats and the channel's order of sizes. */
    std::vector<Offer> expected;
    for (const char *templ_format : {"jpeg", "h264", "h265", "av1", "nv12", "gray8"})
      for (const char *format : ch.formats)
        for (const std::string &f : caps_formats(format))
          if (f == templ_format)
            for (const auto &[w, h] : ch.sizes) expected.emplace_back(f, w, h);

    g_autoptr(GstCaps) caps = gst_device_get_caps(device);
    ASSERT_NE(caps, nullptr);
    std::vector<Offer> offered;
    for (guint i = 0; i < gst_caps_get_size(caps); i++) {
      const GstStructure *s = gst_caps_get_structure(caps, i);
      gint w = 0, h = 0;
      EXPECT_TRUE(gst_structure_get_int(s, "width", &w) && gst_structure_get_int(s, "height", &h));
      offered.emplace_back(format_of(s), w, h);
      /* What the element can give, and no higher frame rate than the channel. */
      g_autoptr(GstCaps) one = gst_caps_copy_nth(caps, i);
      g_autofree gchar *text = gst_caps_to_string(one);
      EXPECT_TRUE(gst_caps_is_subset(one, template_caps)) << text;
      const GValue *rate = gst_structure_get_value(s, "framerate");
      ASSERT_TRUE(rate && (GST_VALUE_HOLDS_FRACTION_RANGE(rate) || GST_VALUE_HOLDS_FRACTION(rate)));
      const GValue *max =
          GST_VALUE_HOLDS_FRACTION(rate) ? rate : gst_value_get_fraction_range_max(rate);
      EXPECT_EQ(gst_value_get_fraction_numerator(max) * ch.rate_d,
                gst_value_get_fraction_denominator(max) * ch.rate_n);
    }
    EXPECT_EQ(offered, expected);
  }
}

/* ---- Each device's element streams ---------------------------------------- */

/* The element a device creates, behind it what users put there: a parser
 * and decoder (decodebin) and an appsink of raw pictures.  Returns the size
 * of the first decoded picture, or {0, 0}. */
std::pair<gint, gint> decoded_size(GstElement *source, const GstCaps *caps) {
  g_autofree gchar *caps_text = gst_caps_to_string(caps);
  g_autoptr(GError) error = nullptr;
  g_autofree gchar *description = g_strdup_printf(
      "capsfilter name=filter caps=\"%s\" ! decodebin ! videoconvert ! "
      "appsink name=sink sync=false max-buffers=1",
      caps_text);
  g_autoptr(GstElement) pipeline = gst_parse_launch(description, &error);
  EXPECT_NE(pipeline, nullptr) << error->message;
  if (!pipeline) return {0, 0};
  g_autoptr(GstElement) filter = gst_bin_get_by_name(GST_BIN(pipeline), "filter");
  g_autoptr(GstElement) sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  gst_bin_add(GST_BIN(pipeline), GST_ELEMENT(gst_object_ref(source)));
  EXPECT_TRUE(gst_element_link(source, filter));
  EXPECT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);

  std::pair<gint, gint> size{0, 0};
  /* Watchdog: 10 s for the first decoded picture. */
  if (GstSample *sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 10 * GST_SECOND)) {
    GstStructure *s = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
    gst_structure_get_int(s, "width", &size.first);
    gst_structure_get_int(s, "height", &size.second);
    gst_sample_unref(sample);
  } else {
    g_autoptr(GstBus) bus = gst_element_get_bus(pipeline);
    if (g_autoptr(GstMessage) msg = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
      g_autoptr(GError) err = nullptr;
      gst_message_parse_error(msg, &err, nullptr);
      ADD_FAILURE() << "pipeline error: " << err->message;
    }
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  return size;
}

TEST_P(DeviceProvider, EachDevicesElementStreamsEveryFormat) {
  DeviceList list;
  list.devices = probe();
  ASSERT_FALSE(list.devices == nullptr);
  for (GList *l = list.devices; l; l = l->next) {
    GstDevice *device = GST_DEVICE(l->data);
    const guint channel = device_channel(device);
    g_autoptr(GstCaps) caps = gst_device_get_caps(device);
    /* The smallest size of each format, at the channel's highest rate. */
    std::set<std::string> tried;
    for (gint i = gint(gst_caps_get_size(caps)) - 1; i >= 0; i--) {
      GstStructure *s = gst_caps_get_structure(caps, i);
      if (!tried.insert(format_of(s)).second) continue;
      g_autoptr(GstCaps) one = gst_caps_copy_nth(caps, i);
      GstStructure *fixed = gst_caps_get_structure(one, 0);
      gst_structure_fixate_field_nearest_fraction(fixed, "framerate", G_MAXINT, 1);
      if (gst_structure_has_field(fixed, "stream-format"))
        gst_structure_fixate_field(fixed, "stream-format");
      g_autofree gchar *text = gst_caps_to_string(one);
      SCOPED_TRACE("channel " + std::to_string(channel) + ": " + text);

      g_autoptr(GstElement) element = gst_device_create_element(device, nullptr);
      ASSERT_NE(element, nullptr);
      EXPECT_STREQ(GST_OBJECT_NAME(gst_element_get_factory(element)), "kelmsrc");
      guint element_channel = 0;
      g_object_get(element, "channel", &element_channel, nullptr);
      EXPECT_EQ(element_channel, channel);

      gint w = 0, h = 0;
      gst_structure_get_int(fixed, "width", &w);
      gst_structure_get_int(fixed, "height", &h);
      EXPECT_EQ(decoded_size(element, one), std::make_pair(w, h));
    }
  }
}

/* A channel the library does not describe is left out; the others are
 * still listed. */
struct FaultCase {
  const char *name;
  const char *call;
  guint skip; /* calls of `call` that succeed first */
  gint code;
  std::vector<guint> channels; /* listed */
};

/* clang-format off */
const FaultCase kFaults[] = {
    {"channel_busy", "kelm_channel_get", 0, KELM_ERROR_BUSY, {3, 64}},
    {"no_description", "kelm_channel_get_info", 1, KELM_ERROR_FAILED, {1, 64}},
    {"one_format_lookup_refused", "kelm_channel_get_resolutions", 0, KELM_ERROR_NOT_SUPPORTED, {1, 3, 64}},
};
/* clang-format on */

class ProbeFault : public SimTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(ProbeFault, OtherChannelsStillListed) {
  const FaultCase &c = GetParam();
  g_autoptr(GError) error = nullptr;
  ASSERT_TRUE(kelm_sim_load_scenario(kScenarios[1].scenario, &error)) << error->message;
  kelm_sim_fail_call(c.call, c.skip, 1, c.code, nullptr);
  DeviceList list;
  list.devices = probe();
  std::vector<guint> channels;
  for (GList *l = list.devices; l; l = l->next)
    channels.push_back(device_channel(GST_DEVICE(l->data)));
  EXPECT_EQ(channels, c.channels);
  kelm_sim_clear_faults();
}

INSTANTIATE_TEST_SUITE_P(Faults, ProbeFault, ::testing::ValuesIn(kFaults),
                         [](const auto &info) { return std::string(info.param.name); });

/* A kelmsrc made elsewhere is moved to the device's channel; another element
 * is refused. */
TEST_P(DeviceProvider, ReconfiguresOnlyKelmsrc) {
  DeviceList list;
  list.devices = probe();
  GstDevice *device = GST_DEVICE(g_list_last(list.devices)->data);
  g_autoptr(GstElement) element = gst_element_factory_make("kelmsrc", nullptr);
  g_object_set(element, "channel", 7u, nullptr);
  EXPECT_TRUE(gst_device_reconfigure_element(device, element));
  guint channel = 0;
  g_object_get(element, "channel", &channel, nullptr);
  EXPECT_EQ(channel, device_channel(device));
  g_autoptr(GstElement) other = gst_element_factory_make("fakesrc", nullptr);
  EXPECT_FALSE(gst_device_reconfigure_element(device, other));
}

INSTANTIATE_TEST_SUITE_P(Scenarios, DeviceProvider, ::testing::ValuesIn(kScenarios),
                         [](const auto &info) { return std::string(info.param.name); });

/* ---- The device monitor --------------------------------------------------- */

/* Runs argv with the test's environment plus env_extra; its standard output. */
bool run(const std::vector<std::string> &args,
         const std::vector<std::pair<const char *, std::string>> &env_extra, std::string *out) {
  gchar **env = g_get_environ();
  for (const auto &[name, value] : env_extra)
    env = g_environ_setenv(env, name, value.c_str(), TRUE);
  std::vector<gchar *> argv;
  for (const std::string &a : args) argv.push_back(const_cast<gchar *>(a.c_str()));
  argv.push_back(nullptr);
  g_autofree gchar *std_out = nullptr;
  g_autofree gchar *std_err = nullptr;
  gint status = -1;
  g_autoptr(GError) error = nullptr;
  const gboolean spawned = g_spawn_sync(nullptr, argv.data(), env, G_SPAWN_SEARCH_PATH, nullptr,
                                        nullptr, &std_out, &std_err, &status, &error);
  g_strfreev(env);
  EXPECT_TRUE(spawned) << error->message;
  if (!spawned) return false;
  if (out) *out = std_out;
  const bool ok = g_spawn_check_wait_status(status, nullptr);
  EXPECT_TRUE(ok) << args[0] << " failed:\n" << std_out << std_err;
  return ok;
}

TEST(DeviceMonitor, LaunchLinesStream) {
#ifdef KELM_TEST_ASAN
  GTEST_SKIP() << "gst-device-monitor-1.0 is not instrumented and cannot load an ASan plug-in";
#endif
  if (!g_getenv("GST_PLUGIN_PATH"))
    GTEST_SKIP() << "GST_PLUGIN_PATH is not set (run through meson test)";
  g_autofree gchar *dir = g_dir_make_tmp("kelm-monitor-XXXXXX", nullptr);
  ASSERT_NE(dir, nullptr);
  const std::string scenario = std::string(dir) + "/scenario.json";
  const std::string registry = std::string(dir) + "/registry.bin";
  ASSERT_TRUE(g_file_set_contents(scenario.c_str(), kScenarios[1].scenario, -1, nullptr));
  const std::vector<std::pair<const char *, std::string>> env = {{"KELM_SIM_SCENARIO", scenario},
                                                                 {"GST_REGISTRY", registry}};

  std::string out;
  /* The monitor probes once and exits; timeout(1) is its watchdog. */
  ASSERT_TRUE(run({"timeout", "30", "gst-device-monitor-1.0", "Video/Source"}, env, &out));
  /* Per device of ours: the first line of its caps and its launch line. */
  std::vector<std::pair<std::string, std::string>> devices;
  std::string first_caps;
  std::istringstream stream(out);
  for (std::string line; std::getline(stream, line);) {
    const auto caps_at = line.find("caps  : ");
    if (caps_at != std::string::npos) first_caps = line.substr(caps_at + 8);
    const auto at = line.find("gst-launch-1.0 kelmsrc");
    if (at != std::string::npos) devices.emplace_back(first_caps, line.substr(at));
  }
  const std::vector<std::string> expected = {"gst-launch-1.0 kelmsrc ! ...",
                                             "gst-launch-1.0 kelmsrc channel=3 ! ...",
                                             "gst-launch-1.0 kelmsrc channel=64 ! ..."};
  std::vector<std::string> lines;
  for (const auto &device : devices) lines.push_back(device.second);
  EXPECT_EQ(lines, expected) << out;

  /* Each line as printed, "..." being the device's first caps as a user
   * writes them (the fixed fields) and a sink: the element negotiates from
   * its pad template, so a channel without the template's first format
   * (JPEG) needs the caps said. */
  for (const auto &[printed, line] : devices) {
    std::string caps, field;
    int depth = 0;
    for (const char ch : printed + ",") {
      if (ch == '[' || ch == '{') depth++;
      if (ch == ']' || ch == '}') depth--;
      if (ch != ',' || depth > 0) {
        field += ch;
        continue;
      }
      if (field.find_first_of("[{") == std::string::npos) caps += (caps.empty() ? "" : ",") + field;
      field.clear();
    }
    SCOPED_TRACE(line + " with " + caps);
    std::vector<std::string> args = {"timeout", "30"};
    std::istringstream words(line);
    for (std::string word; words >> word;) {
      if (word == "...") {
        args.insert(args.end(), {caps, "!", "fakesink"});
        continue;
      }
      args.push_back(word);
      if (word == "kelmsrc") args.push_back("num-buffers=3");
    }
    EXPECT_TRUE(run(args, env, nullptr));
  }
  g_unlink(scenario.c_str());
  g_unlink(registry.c_str());
  g_rmdir(dir);
}

} /* namespace */
