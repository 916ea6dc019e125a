/*
 * Runs one kelmsrc element in a GstHarness and gathers what it does for tests to query. A pad
 * probe and a signal handler append to logs under a mutex, since they run on the streaming thread
 * while the test reads copies. Bus messages come through the ErrorWatch, from which play() learns
 * that a negotiation failed. Tests construct the harness with sink caps and properties, call
 * play() or start(), then pull buffers or wait for errors.
 */
#include "source-harness.h"

#include "gstkelmsrc-private.h"

SourceHarness::SourceHarness(const char *sink_caps, const std::vector<Prop> &props,
                             HarnessOptions options)
    : h_(gst_harness_new("kelmsrc")),
      watch_(new ErrorWatch(h_->element)),
      state_(h_->element),
      options_(options) {
  // Must come before the probe and the signal handler are attached, as both lock it.
  g_mutex_init(&lock_);
  gst_harness_set_sink_caps_str(h_, sink_caps);
  if (options_.drop_buffers) gst_harness_set_drop_buffers(h_, TRUE);
  // Covers buffers, buffer lists and events in one log, which keeps their order relative to each
  // other.
  gst_pad_add_probe(srcpad(), GST_PAD_PROBE_TYPE_DATA_DOWNSTREAM, record, this, nullptr);
  g_signal_connect(h_->element, "stream-id", G_CALLBACK(on_stream_id), this);
  set(props);
}

SourceHarness::~SourceHarness() {
  // Stops the element first, so that no callback can still want the mutex when it is cleared.
  teardown();
  g_mutex_clear(&lock_);
}

// May be called early by a test and again by the destructor; the second call does nothing.
// Afterwards the element and the error lists are gone, but flow_log() and stream_ids() still
// answer.
void SourceHarness::teardown() {
  if (!h_) return;
  delete watch_;
  watch_ = nullptr;
  gst_harness_teardown(h_);
  h_ = nullptr;
}

void SourceHarness::set(const char *name, const char *value) {
  // Text is converted to the property's own type; NULL cannot be parsed from text and is set
  // directly.
  if (value)
    gst_util_set_object_arg(G_OBJECT(h_->element), name, value);
  else
    g_object_set(h_->element, name, nullptr, nullptr);
}

void SourceHarness::set(const std::vector<Prop> &props) {
  for (const Prop &p : props) set(p.name, p.value);
}

std::string value_text(const GValue *value) {
  if (G_VALUE_HOLDS_ENUM(value)) {
    GEnumClass *klass = G_ENUM_CLASS(g_type_class_peek(G_VALUE_TYPE(value)));
    GEnumValue *v = g_enum_get_value(klass, g_value_get_enum(value));
    return v ? v->value_nick : "(invalid enum)";
  }
  // Must precede the next line, since a std::string cannot be built from NULL. Strings skip the
  // serialiser, which may quote or escape them.
  if (G_VALUE_HOLDS_STRING(value) && !g_value_get_string(value)) return "NULL";
  if (G_VALUE_HOLDS_STRING(value)) return g_value_get_string(value);
  g_autofree gchar *text = gst_value_serialize(value);
  return text ? text : "(unserialisable)";
}

std::string SourceHarness::get(const char *name) {
  GParamSpec *pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(h_->element), name);
  if (!pspec) return "(no such property)";
  g_auto(GValue) value = G_VALUE_INIT;
  g_value_init(&value, pspec->value_type);
  g_object_get_property(G_OBJECT(h_->element), name, &value);
  return value_text(&value);
}

void SourceHarness::start() { gst_harness_play(h_); }

bool SourceHarness::play() {
  // Errors pile up over restarts, so only a flow error beyond this count ends the wait below.
  const size_t flow_errors_before = flow_errors();
  const GstStateChangeReturn ret = gst_element_set_state(h_->element, GST_STATE_PLAYING);
  EXPECT_NE(ret, GST_STATE_CHANGE_FAILURE);
  if (ret == GST_STATE_CHANGE_FAILURE) return false;
  bool negotiated = false;
  const bool ended = wait_until(
      [&] {
        /* Coded caps go out with the first key frame, which a scripted
         * channel only gives when a test queues one. */
        negotiated =
            gst_pad_has_current_caps(srcpad()) || (!options_.caps_on_pad && state_.caps_due());
        return negotiated || flow_errors() > flow_errors_before;
      },
      kBoundMs);
  // Running out of time fails the test, while a refused negotiation just returns false, which some
  // tests may expect.
  EXPECT_TRUE(ended) << "the first negotiation did not end";
  return negotiated;
}

bool SourceHarness::restart(GstState state) {
  EXPECT_EQ(gst_element_set_state(h_->element, state), GST_STATE_CHANGE_SUCCESS);
  return play();
}

void SourceHarness::stop() {
  EXPECT_EQ(gst_element_set_state(h_->element, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
}

bool SourceHarness::renegotiate() {
  /* What GstBaseSrc's negotiation offers the fixate slot. */
  g_autoptr(GstCaps) template_caps = gst_pad_query_caps(srcpad(), nullptr);
  // Not an autoptr, because the fixate slot takes ownership of the caps.
  GstCaps *offer = gst_pad_peer_query_caps(srcpad(), template_caps);
  g_autoptr(GstCaps) fixated = gst_kelm_src_fixate(basesrc(), offer);
  return !gst_caps_is_empty(fixated);
}

GstCaps *SourceHarness::caps() { return gst_pad_get_current_caps(srcpad()); }

GstCaps *SourceHarness::negotiated_caps() {
  if (GstCaps *caps = gst_pad_get_current_caps(srcpad())) return caps;
  GstCaps *pending = state_.pending_caps();
  // The extra reference makes the result the caller's to release in both cases.
  return pending ? gst_caps_ref(pending) : nullptr;
}

LatencyAnswer SourceHarness::latency() {
  LatencyAnswer answer;
  g_autoptr(GstQuery) query = gst_query_new_latency();
  answer.answered = gst_element_query(h_->element, query);
  if (answer.answered) gst_query_parse_latency(query, &answer.live, &answer.min, &answer.max);
  return answer;
}

GstBuffer *SourceHarness::pull(int timeout_ms) {
  GstBuffer *buffer = nullptr;
  // The wait ends with the first buffer pulled, so none is taken and lost; the caller owns it.
  wait_until([&] { return (buffer = gst_harness_try_pull(h_)) != nullptr; }, timeout_ms);
  return buffer;
}

// The caller must unref each event.
std::vector<GstEvent *> SourceHarness::take_events() {
  std::vector<GstEvent *> out;
  while (GstEvent *e = gst_harness_try_pull_event(h_)) out.push_back(e);
  return out;
}

GstPadProbeReturn SourceHarness::record(GstPad *, GstPadProbeInfo *info, gpointer data) {
  auto *self = static_cast<SourceHarness *>(data);
  std::string entry = "buffer";
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
    GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
    entry = GST_EVENT_TYPE_NAME(event);
    if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
      GstCaps *caps;
      // The caps stay owned by the event and must not be unreffed.
      gst_event_parse_caps(event, &caps);
      if (gst_structure_has_field(gst_caps_get_structure(caps, 0), "codec_data"))
        entry += "+codec_data";
    }
  } else if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    entry = "buffer-list";
  }
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&self->lock_);
  self->log_.push_back(entry);
  return GST_PAD_PROBE_OK;
}

std::vector<std::string> SourceHarness::flow_log() {
  // The copy is made before the lock is released.
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&lock_);
  return log_;
}

void SourceHarness::on_stream_id(GstElement *, guint id, guint width, guint height, gpointer data) {
  auto *self = static_cast<SourceHarness *>(data);
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&self->lock_);
  self->stream_ids_.push_back({id, width, height});
}

std::vector<StreamIdSignal> SourceHarness::stream_ids() {
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&lock_);
  return stream_ids_;
}

std::vector<PostedError> SourceHarness::errors() { return watch_->errors(); }

std::vector<PostedError> SourceHarness::warnings() { return watch_->warnings(); }

std::vector<PostedError> SourceHarness::element_errors() {
  std::vector<PostedError> own;
  for (const PostedError &e : errors())
    if (!is_flow_error(e)) own.push_back(e);
  return own;
}

// Counts the errors that element_errors() leaves out.
size_t SourceHarness::flow_errors() {
  size_t n = 0;
  for (const PostedError &e : errors()) n += is_flow_error(e);
  return n;
}

bool SourceHarness::wait_for_error(int timeout_ms) {
  return wait_until([&] { return !errors().empty(); }, timeout_ms);
}
