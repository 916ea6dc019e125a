#include "negotiation-common.h"

#include <string.h>

KelmMap *stream_map(gint n) { return kelm_sim_recorded_map("kelm_stream_new", n); }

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

static void on_stream_id(GstElement *, guint id, guint width, guint height, gpointer data) {
  static_cast<std::vector<StreamIdSignal> *>(data)->push_back({id, width, height});
}

KelmHarness::KelmHarness(const char *sink_caps, std::initializer_list<Prop> props)
    : h_(gst_harness_new("kelmsrc")), watch_(new ErrorWatch(h_->element)) {
  gst_harness_set_sink_caps_str(h_, sink_caps);
  /* Buffers go back to the camera at once, so that the camera's counts
   * show the element's own holdings. */
  gst_harness_set_drop_buffers(h_, TRUE);
  g_signal_connect(h_->element, "stream-id", G_CALLBACK(on_stream_id), &stream_ids_);
  set(props);
}

KelmHarness::~KelmHarness() {
  gst_harness_teardown(h_);
  delete watch_;
}

void KelmHarness::set(const char *name, const char *value) {
  gst_util_set_object_arg(G_OBJECT(h_->element), name, value);
}

void KelmHarness::set(std::initializer_list<Prop> props) {
  for (const Prop &p : props) set(p.name, p.value);
}

bool is_flow_error(const PostedError &e) {
  return e.domain == GST_STREAM_ERROR && e.code == GST_STREAM_ERROR_FAILED &&
         e.text == "Internal data stream error.";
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

std::vector<PostedError> KelmHarness::errors() { return watch_->errors(); }

std::vector<PostedError> KelmHarness::element_errors() {
  std::vector<PostedError> own;
  for (const PostedError &e : errors())
    if (!is_flow_error(e)) own.push_back(e);
  return own;
}

size_t KelmHarness::flow_errors() {
  size_t n = 0;
  for (const PostedError &e : errors()) n += is_flow_error(e);
  return n;
}

GstCaps *KelmHarness::caps() { return gst_pad_get_current_caps(basesrc()->srcpad); }

bool KelmHarness::wait_negotiated() {
  bool negotiated = false;
  const bool ended = wait_until(
      [&] {
        negotiated = gst_pad_has_current_caps(basesrc()->srcpad);
        return negotiated || flow_errors() > flow_errors_seen_;
      },
      kNegotiationBoundMs);
  flow_errors_seen_ = flow_errors();
  EXPECT_TRUE(ended) << "negotiation did not end";
  return negotiated;
}

bool KelmHarness::play() {
  EXPECT_NE(gst_element_set_state(h_->element, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  return wait_negotiated();
}

bool KelmHarness::restart() {
  EXPECT_EQ(gst_element_set_state(h_->element, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
  return play();
}

bool KelmHarness::renegotiate() {
  /* What GstBaseSrc's negotiation offers the fixate slot. */
  g_autoptr(GstCaps) template_caps = gst_pad_query_caps(basesrc()->srcpad, nullptr);
  GstCaps *offer = gst_pad_peer_query_caps(basesrc()->srcpad, template_caps);
  g_autoptr(GstCaps) fixated = gst_kelm_src_fixate(basesrc(), offer);
  return !gst_caps_is_empty(fixated);
}

guint live_streams() {
  KelmSimCounters c;
  kelm_sim_get_counters(&c);
  return c.live_streams;
}

bool live_streams_reach(guint at_most) {
  return kelm_sim_wait_idle(at_most, gint64(kNegotiationBoundMs) * 1000);
}

#if defined(__SANITIZE_ADDRESS__)
/* LeakSanitizer matches its suppressions against the allocation's stack.
 * The fast unwinder stops at the first library built without frame pointers
 * (GLib), which hides the "_dl_init" frame of GLib's start-up quark table
 * from tests/lsan.supp; the slow unwinder sees the whole stack. */
extern "C" const char *__asan_default_options() { return "fast_unwind_on_malloc=0"; }
#endif
