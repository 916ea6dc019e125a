#include "negotiation-common.h"

#include <string.h>

void NegotiationTest::SetUp() {
  SimTest::SetUp();
  load_channel(nullptr);
}

void NegotiationTest::load_channel(const char *members) {
  g_autofree gchar *json = g_strdup_printf(
      "{\"channels\": [{\"number\": 1, \"source\": \"replay\", "
      "\"replay\": {\"frames\": 1, \"paced\": true}%s%s}]}",
      members ? ", " : "", members ? members : "");
  g_autoptr(GError) error = nullptr;
  ASSERT_TRUE(kelm_sim_load_scenario(json, &error)) << error->message;
}

CapsGeometry geometry_of(const GstCaps *caps, bool with_rate) {
  CapsGeometry g;
  const GstStructure *s = gst_caps_get_structure(caps, 0);
  EXPECT_TRUE(gst_structure_get_int(s, "width", &g.width));
  EXPECT_TRUE(gst_structure_get_int(s, "height", &g.height));
  if (with_rate) {
    EXPECT_TRUE(gst_structure_get_fraction(s, "framerate", &g.fps_n, &g.fps_d));
  }
  return g;
}

bool reported_by(const PostedError &e, const char *function) {
  /* GStreamer's debug text: "file(line): function (): element path:\ndebug". */
  return e.debug.find(std::string("): ") + function + " (): ") != std::string::npos;
}

void expect_error(const PostedError &e, GQuark domain, gint code, const char *text,
                  gint kelm_error_code, const char *function) {
  EXPECT_EQ(g_quark_to_string(e.domain), g_quark_to_string(domain));
  EXPECT_EQ(e.code, code);
  EXPECT_EQ(e.text, text);
  /* GStreamer puts the reporting routine into every debug text; the debug
   * text of the element's own follows it after a line break. */
  EXPECT_TRUE(reported_by(e, function)) << e.debug;
  if (kelm_error_code < 0) {
    EXPECT_EQ(e.debug.find('\n'), std::string::npos) << e.debug;
    EXPECT_FALSE(e.has_details);
    return;
  }
  EXPECT_TRUE(g_str_has_suffix(e.debug.c_str(), "\nKELM Error")) << e.debug;
  EXPECT_TRUE(e.has_details);
  EXPECT_EQ(e.kelm_error_code, kelm_error_code);
}

guint live_streams() {
  KelmSimCounters c;
  kelm_sim_get_counters(&c);
  return c.live_streams;
}

bool live_streams_reach(guint at_most) {
  return kelm_sim_wait_idle(at_most, gint64(kBoundMs) * 1000);
}

#if defined(__SANITIZE_ADDRESS__)
/* LeakSanitizer matches its suppressions against the allocation's stack.
 * The fast unwinder stops at the first library built without frame pointers
 * (GLib), which hides the "_dl_init" frame of GLib's start-up quark table
 * from tests/lsan.supp; the slow unwinder sees the whole stack. */
extern "C" const char *__asan_default_options() { return "fast_unwind_on_malloc=0"; }
#endif
