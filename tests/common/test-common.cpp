/*
 * Shared support for tests that run an element against the simulated camera. An ErrorWatch gives
 * the element a bus of its own and moves errors and warnings from it into two vectors, so repeated
 * queries return everything collected since construction. The fixture resets the simulator before
 * a test and, after it, waits for outstanding buffers before it judges the reference counters.
 * Recorded maps are compared by value type first and value second, and key-frame request times are
 * read back from a trace file that the simulator writes.
 */
#include "test-common.h"

#include <glib/gstdio.h>
#include <unistd.h>

#include <cstring>

ErrorWatch::ErrorWatch(GstElement *element)
    : element_(GST_ELEMENT(gst_object_ref(element))), bus_(gst_bus_new()) {
  gst_element_set_bus(element_, bus_);
}

ErrorWatch::~ErrorWatch() {
  gst_element_set_bus(element_, nullptr);
  gst_object_unref(bus_);
  gst_object_unref(element_);
}

void ErrorWatch::drain() {
  // The filtered pop discards messages of other types on its way to a match, so nothing else can
  // be read from this bus after a drain.
  while (GstMessage *msg =
             gst_bus_pop_filtered(bus_, GstMessageType(GST_MESSAGE_ERROR | GST_MESSAGE_WARNING))) {
    GError *err = nullptr;
    gchar *debug = nullptr;
    PostedError e;
    if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR)
      gst_message_parse_error(msg, &err, &debug);
    else
      gst_message_parse_warning(msg, &err, &debug);
    e.domain = err->domain;
    e.code = err->code;
    e.text = err->message ? err->message : "";
    e.debug = debug ? debug : "";
    const GstStructure *details = nullptr;
    if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR)
      gst_message_parse_error_details(msg, &details);
    else
      gst_message_parse_warning_details(msg, &details);
    if (details) {
      e.has_details = true;
      gint code;
      if (gst_structure_get_int(details, "kelm-error-code", &code)) e.kelm_error_code = code;
    }
    (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR ? errors_ : warnings_).push_back(e);
    g_clear_error(&err);
    g_free(debug);
    gst_message_unref(msg);
  }
}

std::vector<PostedError> ErrorWatch::errors() {
  drain();
  return errors_;
}

std::vector<PostedError> ErrorWatch::warnings() {
  drain();
  return warnings_;
}

void queue_frame(const ScriptedFrame &frame, guint channel) {
  // A fatal assertion returns from this helper alone; the calling test runs on unless it checks
  // for the failure itself.
  ASSERT_LE(frame.chunks.size(), gsize(KELM_SIM_MAX_CHUNKS));
  ASSERT_TRUE(frame.queue(channel));
}

bool is_flow_error(const PostedError &e) {
  return e.domain == GST_STREAM_ERROR && e.code == GST_STREAM_ERROR_FAILED &&
         e.text == "Internal data stream error.";
}

void SimTest::SetUp() { kelm_sim_reset(); }

void SimTest::TearDown() {
  // Waiting up to five seconds comes first, so that a buffer still on its way back is not counted
  // as lost below.
  EXPECT_TRUE(kelm_sim_wait_idle(G_MAXUINT, 5 * G_USEC_PER_SEC))
      << "library buffers still outstanding after the test";
  KelmSimCounters c;
  kelm_sim_get_counters(&c);
  EXPECT_EQ(c.double_unrefs, 0u);
  EXPECT_EQ(c.foreign_unrefs, 0u);
  EXPECT_EQ(c.lost, 0u);
}

KelmMap *recorded(const char *call, gint n) { return kelm_sim_recorded_map(call, n); }

KelmMap *stream_map(gint n) { return recorded("kelm_stream_new", n); }

std::string RowName::identifier(const char *text) {
  std::string name = text;
  for (char &ch : name)
    if (!g_ascii_isalnum(ch)) ch = '_';
  return name;
}

void expect_keys(KelmMap *map, const std::vector<Key> &keys) {
  ASSERT_NE(map, nullptr) << "no map recorded";
  g_autofree gchar *text = kelm_map_to_string(map);
  for (const Key &k : keys) {
    SCOPED_TRACE(std::string("key \"") + k.key + "\" in " + text);
    const KelmMapType type = kelm_map_get_value_type(map, k.key);
    switch (k.kind) {
      case Key::ABSENT: EXPECT_EQ(type, KELM_MAP_TYPE_NONE); break;
      case Key::UINT:
        ASSERT_EQ(type, KELM_MAP_TYPE_UINT32);
        EXPECT_EQ(kelm_map_get_uint32(map, k.key, 0), k.u);
        break;
      case Key::BOOL:
        ASSERT_EQ(type, KELM_MAP_TYPE_BOOLEAN);
        // The fallback is the opposite of the expected value, so a lookup that fell back to it
        // could not pass.
        EXPECT_EQ(kelm_map_get_boolean(map, k.key, !k.u), gboolean(k.u));
        break;
      case Key::STRING:
        ASSERT_EQ(type, KELM_MAP_TYPE_STRING);
        EXPECT_STREQ(kelm_map_get_string(map, k.key, nullptr, nullptr), k.s);
        break;
      case Key::DOUBLE:
        ASSERT_EQ(type, KELM_MAP_TYPE_DOUBLE);
        EXPECT_EQ(kelm_map_get_double(map, k.key, -1.0), k.d);
        break;
    }
  }
}

guint64 later_capture_us(guint64 offset_us) {
  // Fixed at the first call, so equal offsets give equal times for the rest of the process, and
  // offsets 1000000 and 1033333 lie exactly 33333 us apart.
  static const guint64 base = guint64(g_get_monotonic_time()) + guint64(3600) * G_USEC_PER_SEC;
  return base + offset_us;
}

KeyFrameCalls::KeyFrameCalls() {
  gint fd = g_file_open_tmp("kelm-key-frame-calls-XXXXXX.jsonl", &path_, nullptr);
  if (fd >= 0) close(fd);
  kelm_sim_set_trace_file(path_, nullptr);
}

KeyFrameCalls::~KeyFrameCalls() {
  // Tracing is switched off before the file is removed.
  kelm_sim_set_trace_file(nullptr, nullptr);
  g_unlink(path_);
  g_free(path_);
}

std::vector<GstClockTime> KeyFrameCalls::times() const {
  std::vector<GstClockTime> out;
  g_autofree gchar *text = nullptr;
  if (!g_file_get_contents(path_, &text, nullptr, nullptr)) return out;
  g_auto(GStrv) lines = g_strsplit(text, "\n", -1);
  for (gchar **line = lines; *line; ++line) {
    if (!strstr(*line, "\"kelm_stream_force_key_frame\"")) continue;
    const gchar *time = strstr(*line, "\"time\":");
    // Skips the 7 characters of the "time": key and turns microseconds into nanoseconds: 1500
    // becomes 1500000.
    if (time) out.push_back(g_ascii_strtoull(time + 7, nullptr, 10) * GST_USECOND);
  }
  return out;
}
