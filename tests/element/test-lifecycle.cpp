/* Lifecycle of kelmsrc: start/stop cycles, stop without a stream, the
 * latency answer in every state, other queries as plain GstBaseSrc answers
 * them, a failed poll set at start, and what finalize releases. */
#include <stdio.h>
#include <sys/resource.h>
#include <unistd.h>

#include "element-test.h"

namespace {

struct StateCase {
  const char *name;
  GstState state;
};

constexpr StateCase all_states[] = {
    {"NULL", GST_STATE_NULL},
    {"READY", GST_STATE_READY},
    {"PAUSED", GST_STATE_PAUSED},
    {"PLAYING", GST_STATE_PLAYING},
};

/* Live, minimum 0, no maximum while no stream is known (the answer for a
 * stream is tested with the timing through real sinks). */
TEST_F(ElementTest, LatencyBeforeAStream) {
  SourceHarness source(kJpegCaps);
  for (const StateCase &c : all_states) {
    if (c.state > GST_STATE_READY) break;
    SCOPED_TRACE(c.name);
    ASSERT_NE(gst_element_set_state(source.element(), c.state), GST_STATE_CHANGE_FAILURE);
    const LatencyAnswer latency = source.latency();
    ASSERT_TRUE(latency.answered);
    EXPECT_TRUE(latency.live);
    EXPECT_EQ(latency.min, 0u);
    EXPECT_EQ(latency.max, GST_CLOCK_TIME_NONE);
  }
  EXPECT_TRUE(source.errors().empty());
}

/* ---- Other queries: the answers of a bare GstBaseSrc subclass -------------
 * (the caps query answers what the channel gives: see the negotiation tests) */

struct QueryCase {
  const char *name;
  GstQuery *(*make)();
};

const QueryCase other_queries[] = {
    {"position", [] { return gst_query_new_position(GST_FORMAT_TIME); }},
    {"duration", [] { return gst_query_new_duration(GST_FORMAT_TIME); }},
    {"seeking", [] { return gst_query_new_seeking(GST_FORMAT_TIME); }},
    {"formats", [] { return gst_query_new_formats(); }},
    {"segment", [] { return gst_query_new_segment(GST_FORMAT_TIME); }},
    {"convert", [] { return gst_query_new_convert(GST_FORMAT_TIME, GST_SECOND, GST_FORMAT_TIME); }},
    {"scheduling", [] { return gst_query_new_scheduling(); }},
    {"uri", [] { return gst_query_new_uri(); }},
};

std::string answer(GstElement *element, const QueryCase &c) {
  g_autoptr(GstQuery) query = c.make();
  const gboolean handled = gst_element_query(element, query);
  const GstStructure *s = gst_query_get_structure(query);
  g_autofree gchar *text = s ? gst_structure_to_string(s) : g_strdup("(none)");
  return std::string(handled ? "TRUE " : "FALSE ") + text;
}

TEST_F(ElementTest, OtherQueriesAsPlainBaseSrc) {
  GstElement *kelm = gst_element_factory_make("kelmsrc", nullptr);
  GstElement *plain = GST_ELEMENT(g_object_new(plain_src_get_type(), nullptr));
  gst_object_ref_sink(plain);
  for (const StateCase &state : {all_states[0], all_states[1]}) {
    ASSERT_EQ(gst_element_set_state(kelm, state.state), GST_STATE_CHANGE_SUCCESS);
    ASSERT_EQ(gst_element_set_state(plain, state.state), GST_STATE_CHANGE_SUCCESS);
    for (const QueryCase &c : other_queries) {
      SCOPED_TRACE(std::string(c.name) + " in " + state.name);
      EXPECT_EQ(answer(kelm, c), answer(plain, c));
    }
  }
  gst_element_set_state(kelm, GST_STATE_NULL);
  gst_element_set_state(plain, GST_STATE_NULL);
  gst_object_unref(kelm);
  gst_object_unref(plain);
}

/* ---- Start and stop --------------------------------------------------------- */

size_t take_tag_events(GstHarness *h) {
  size_t tags = 0;
  while (GstEvent *event = gst_harness_try_pull_event(h)) {
    tags += GST_EVENT_TYPE(event) == GST_EVENT_TAG;
    gst_event_unref(event);
  }
  return tags;
}

/* Every cycle creates one stream, delivers, pushes the stream tags again
 * and releases the stream at stop; a buffer may outlive its cycle. */
TEST_F(ElementTest, RepeatedStartStop) {
  SourceHarness source(kJpegCaps);
  constexpr int kCycles = 5;
  for (int i = 0; i < kCycles; ++i) {
    SCOPED_TRACE("cycle " + std::to_string(i));
    queue_jpeg_frame();
    ASSERT_TRUE(source.play());
    GstBuffer *buffer = gst_harness_pull(source.harness());
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(take_tag_events(source.harness()), 1u) << "stream tags are due after each start";
    if (i % 2) gst_buffer_unref(buffer);
    source.stop();
    if (i % 2 == 0) gst_buffer_unref(buffer); /* released after stop */
    EXPECT_TRUE(kelm_sim_wait_idle(0, gint64(kBoundMs) * 1000)) << "the stream outlived stop";
  }
  EXPECT_EQ(kelm_sim_call_count("kelm_stream_new"), guint(kCycles));
  EXPECT_EQ(counters().started_streams, guint(kCycles));
  EXPECT_TRUE(source.errors().empty());
}

struct StopCase {
  const char *name;
  const char *sink_caps;
  const char *failing_call; /* NULL: none */
};

/* Stop after a start that never got, or did not keep, a stream. */
TEST_F(ElementTest, StopWithoutStream) {
  const StopCase cases[] = {
      {"caps refused downstream", "audio/x-raw", nullptr},
      {"no channel", kJpegCaps, "kelm_channel_get"},
      {"stream refused", kJpegCaps, "kelm_stream_new"},
      {"stream start failed", kJpegCaps, "kelm_stream_start"},
  };
  for (const StopCase &c : cases) {
    SCOPED_TRACE(c.name);
    kelm_sim_clear_faults();
    if (c.failing_call)
      kelm_sim_fail_call(c.failing_call, 0, 1000, KELM_ERROR_NOT_SUPPORTED, "refused");
    SourceHarness source(c.sink_caps);
    EXPECT_FALSE(source.play());
    source.stop();
    EXPECT_FALSE(source.errors().empty());
    EXPECT_TRUE(kelm_sim_wait_idle(0, gint64(kBoundMs) * 1000)) << "a stream outlived stop";
  }
  EXPECT_EQ(counters().started_streams, 0u);
}

/* ---- Start without a poll set ------------------------------------------------ */

/* With no descriptor left to the process, gst_poll_new fails: start posts
 * RESOURCE / OPEN_READ_WRITE with the system's text and the state change
 * fails.  Runs in a child process of its own, whose descriptor limit is
 * lowered to 0. */
int start_without_descriptors() {
  GstElement *element = gst_element_factory_make("kelmsrc", nullptr);
  ErrorWatch watch(element);
  const rlimit none = {0, 0};
  if (setrlimit(RLIMIT_NOFILE, &none) != 0) return 10;
  const GstStateChangeReturn ret = gst_element_set_state(element, GST_STATE_PAUSED);
  const std::vector<PostedError> errors = watch.errors();
  if (ret != GST_STATE_CHANGE_FAILURE) return 11;
  if (errors.empty()) return 12;
  const PostedError &e = errors.front();
  fprintf(stderr, "posted: %s / %d / [%s] / [%s] / details %d\n", g_quark_to_string(e.domain),
          e.code, e.text.c_str(), e.debug.c_str(), e.has_details);
  g_autofree gchar *default_text =
      gst_error_get_message(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_OPEN_READ_WRITE);
  if (e.domain != GST_RESOURCE_ERROR || e.code != GST_RESOURCE_ERROR_OPEN_READ_WRITE) return 13;
  if (e.text != default_text) return 14;
  const std::string tail = std::string("\nsystem error: ") + g_strerror(EMFILE);
  if (!g_str_has_suffix(e.debug.c_str(), tail.c_str())) return 15;
  if (e.debug.find("): gst_kelm_src_start (): ") == std::string::npos) return 16;
  if (e.has_details) return 17;
  return 0;
}

TEST(ElementDeathTest, StartWithoutPollSet) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(_exit(start_without_descriptors()), testing::ExitedWithCode(0), "posted: ");
}

/* ---- Finalize --------------------------------------------------------------- */

/* An element created and finalized without ever starting is gone at once;
 * the sanitizer build checks the rest (maps, strings) for leaks. */
TEST_F(ElementTest, CreateAndFinalize) {
  for (int i = 0; i < 3; ++i) {
    GstElement *element = gst_element_factory_make("kelmsrc", nullptr);
    ASSERT_NE(element, nullptr);
    if (i > 0)
      g_object_set(element, "overlays", "none", "streampalette", "iron", "resolution", "640x480",
                   "compression", 50, nullptr);
    if (i > 1) {
      g_autofree gchar *validated = nullptr;
      g_object_get(element, "validated-resolution", &validated, nullptr);
      EXPECT_STREQ(validated, "640x480");
    }
    GWeakRef weak;
    g_weak_ref_init(&weak, element);
    gst_object_unref(element);
    GObject *left = static_cast<GObject *>(g_weak_ref_get(&weak));
    EXPECT_EQ(left, nullptr);
    if (left) g_object_unref(left);
    g_weak_ref_clear(&weak);
  }
}

} /* namespace */
