#include "element-test.h"

#include "gstkelmsrc-private.h"

#include <stdio.h>
#include <unistd.h>

#include <future>
#include <thread>

void ElementTest::SetUp() {
  SimTest::SetUp();
  g_autoptr(GError) error = nullptr;
  ASSERT_TRUE(
      kelm_sim_load_scenario("{\"channels\": [{\"number\": 1, \"source\": \"scripted\"},"
                             "                {\"number\": 3, \"source\": \"scripted\"}]}",
                             &error))
      << error->message;
}

Source::Source(const char *sink_caps, std::vector<Prop> props)
    : h_(gst_harness_new("kelmsrc")), watch_(new ErrorWatch(h_->element)) {
  gst_harness_set_sink_caps_str(h_, sink_caps);
  set(props);
}

Source::~Source() {
  gst_harness_teardown(h_);
  delete watch_;
}

GstPad *Source::srcpad() const { return GST_BASE_SRC_PAD(h_->element); }

void Source::set(const char *name, const char *value) {
  if (value)
    gst_util_set_object_arg(G_OBJECT(h_->element), name, value);
  else
    g_object_set(h_->element, name, nullptr, nullptr);
}

void Source::set(const std::vector<Prop> &props) {
  for (const Prop &p : props) set(p.name, p.value);
}

std::string value_text(const GValue *value) {
  if (G_VALUE_HOLDS_ENUM(value)) {
    GEnumClass *klass = G_ENUM_CLASS(g_type_class_peek(G_VALUE_TYPE(value)));
    GEnumValue *v = g_enum_get_value(klass, g_value_get_enum(value));
    return v ? v->value_nick : "(invalid enum)";
  }
  if (G_VALUE_HOLDS_STRING(value) && !g_value_get_string(value)) return "NULL";
  if (G_VALUE_HOLDS_STRING(value)) return g_value_get_string(value);
  g_autofree gchar *text = gst_value_serialize(value);
  return text ? text : "(unserialisable)";
}

std::string Source::get(const char *name) {
  GParamSpec *pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(h_->element), name);
  if (!pspec) return "(no such property)";
  g_auto(GValue) value = G_VALUE_INIT;
  g_value_init(&value, pspec->value_type);
  g_object_get_property(G_OBJECT(h_->element), name, &value);
  return value_text(&value);
}

std::vector<PostedError> Source::errors() {
  for (const PostedError &e : watch_->errors()) errors_.push_back(e);
  return errors_;
}

bool Source::play() {
  const size_t errors_before = errors().size();
  EXPECT_NE(gst_element_set_state(h_->element, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  bool negotiated = false;
  const bool ended = wait_until(
      [&] {
        /* Coded caps go out with the first key frame, which the scripted
         * channel only gives when a test queues one. */
        negotiated = gst_pad_has_current_caps(srcpad()) ||
                     GST_KELM_SRC(h_->element)->priv->stream_state.caps_due;
        return negotiated || errors().size() > errors_before;
      },
      kBoundMs);
  EXPECT_TRUE(ended) << "the first negotiation did not end";
  return negotiated;
}

GstCaps *Source::negotiated_caps() {
  if (GstCaps *caps = gst_pad_get_current_caps(srcpad())) return caps;
  GstCaps *pending = GST_KELM_SRC(h_->element)->priv->stream_state.pending_caps;
  return pending ? gst_caps_ref(pending) : nullptr;
}

void Source::stop() {
  EXPECT_EQ(gst_element_set_state(h_->element, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
}

bool Source::restart() {
  stop();
  return play();
}

KelmMap *recorded(const char *call, gint n) { return kelm_sim_recorded_map(call, n); }

KelmMap *last_stream_map() { return recorded("kelm_stream_new"); }

void queue_jpeg_frame(guint channel) {
  static const guint8 jpeg[] = {0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 0x4a,
                                0x46, 0x49, 0x46, 0x00, 0x01, 0xff, 0xd9};
  KelmSimFrame frame = {};
  frame.frame_type = KELM_FRAME_TYPE_JPEG;
  frame.header_size = -1;
  frame.n_chunks = 1;
  frame.chunks[0] = {jpeg, sizeof(jpeg)};
  ASSERT_TRUE(kelm_sim_queue_frame(channel, &frame));
}

void run_bounded(const char *what, std::function<void()> work, int bound_ms) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread([work = std::move(work), done] {
    work();
    done->set_value();
  }).detach();
  if (finished.wait_for(std::chrono::milliseconds(bound_ms)) == std::future_status::ready) return;
  ADD_FAILURE() << what << " did not finish within " << bound_ms << " ms (deadlock?)";
  fprintf(stderr, "%s: giving up, the element's threads are stuck\n", what);
  fflush(stderr);
  _exit(1);
}

std::string RowName::identifier(const char *text) {
  std::string name = text;
  for (char &ch : name)
    if (!g_ascii_isalnum(ch)) ch = '_';
  return name;
}

KelmSimCounters counters() {
  KelmSimCounters c;
  kelm_sim_get_counters(&c);
  return c;
}

/* ---- A GstBaseSrc subclass that overrides nothing ----------------------- */

namespace {

struct PlainSrc {
  GstBaseSrc parent;
};
struct PlainSrcClass {
  GstBaseSrcClass parent_class;
};

void plain_src_class_init(gpointer klass, gpointer) {
  /* The same pad template, so that caps answers compare. */
  GstElementClass *kelm_class = GST_ELEMENT_CLASS(g_type_class_ref(g_type_from_name("GstKELMSrc")));
  gst_element_class_add_pad_template(GST_ELEMENT_CLASS(klass),
                                     gst_element_class_get_pad_template(kelm_class, "src"));
  g_type_class_unref(kelm_class);
  gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(klass), "plain", "Source", "plain",
                                        "tests");
}

void plain_src_init(GTypeInstance *instance, gpointer) {
  gst_base_src_set_format(GST_BASE_SRC(instance), GST_FORMAT_TIME);
  gst_base_src_set_live(GST_BASE_SRC(instance), TRUE);
}

} /* namespace */

GType plain_src_get_type() {
  static gsize type = 0;
  if (g_once_init_enter(&type)) {
    const GType t = g_type_register_static_simple(GST_TYPE_BASE_SRC, "TestPlainSrc",
                                                  sizeof(PlainSrcClass), plain_src_class_init,
                                                  sizeof(PlainSrc), plain_src_init, GTypeFlags(0));
    g_once_init_leave(&type, t);
  }
  return type;
}
