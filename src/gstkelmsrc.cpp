/* kelmsrc: the element type, its class, and its lifecycle.
 *
 * The class initialiser installs the slots that the element's other files
 * implement (properties, negotiation, events, delivery); this file holds
 * instance set-up, start, stop, unlock, the latency query and finalize.
 *
 * Start and stop run on the state-change thread.  GstBaseSrc calls stop
 * only after it has unlocked and halted the streaming thread, so the poll
 * set and the stream state need no lock here; the stream is cleared under
 * the running stream's lock because events and the "keyframe" signal use
 * it from other threads.
 */
#include <errno.h>
#include <unistd.h>

#include <utility>

#include "framewrap.h"
#include "gstkelmsrc-caps.h"
#include "gstkelmsrc-private.h"

// Registers the element's GType, fills its class slots, and builds, starts, stops and frees each
// instance. Type registration leads to the class initialiser, which hands control to GstBaseSrc
// through function pointers; from then on GstBaseSrc calls start, then create from its streaming
// thread, and unlock before stop. Start and stop may alternate many times in one instance's life,
// so what lasts a single run is reset in both, while maps, mutexes and the timestamp caps live
// from instance init to finalize. The poll set, its flushing flag and the locked running stream
// are the state that the threads share.
GST_DEBUG_CATEGORY(gst_kelm_src_debug);

/* Class-wide values, set once by the class initialiser. */
GstBaseSrcClass *parent_class = nullptr;
guint stream_id_signal = 0;
guint keyframe_signal = 0;
GQuark fd_quark = 0;
GQuark pgoffset_quark = 0;
long page_size = 0;

namespace {

// Distance from an instance to its private data. Type registration stores a first value, the class
// initialiser turns it into the final one, and instance init reads it, so those three steps must
// run in that order.
gint private_offset = 0;

// The widest set of formats the pad can ever offer; negotiated caps must be a subset. The
// alignment fields are promises to downstream: a buffer of H.264 or H.265 holds a whole access
// unit, and one of AV1 a whole temporal unit. A framerate range starting at 0 also admits 0/1,
// which GStreamer uses for a variable rate.
constexpr const char *src_caps =
    "image/jpeg, width = (int) [ 1, max ], height = (int) [ 1, max ], "
    "framerate = (fraction) [ 0, max ]; "
    "video/x-h264, alignment = au, width = (int) [ 1, max ], "
    "height = (int) [ 1, max ], framerate = (fraction) [ 0, max ], "
    "stream-format = (string){ avc, byte-stream }; "
    "video/x-h265, alignment = au, width = (int) [ 1, max ], "
    "height = (int) [ 1, max ], framerate = (fraction) [ 0, max ], "
    "stream-format = (string){ hvc1, byte-stream }; "
    "video/x-av1, stream-format = (string)obu-stream, alignment = (string) tu, "
    "width = (int) [ 1, max ], height = (int) [ 1, max ], "
    "framerate = (fraction) [ 0, max ]; "
    "video/x-raw, format = NV12, width = (int) [ 1, max ], "
    "height = (int) [ 1, max ], framerate = (fraction) [ 0, max ]; "
    "video/x-raw, format = GRAY8, width = (int) [ 1, max ], "
    "height = (int) [ 1, max ], framerate = (fraction) [ 0, max ]";

// GstBaseSrc creates its pad from the class template called "src", so this name must not change.
GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(src_caps));

/* Stream tags, filled per start by the delivery code. */
struct TagDesc {
  const char *name;
  GType type;
  const char *nick;
  const char *blurb;
};

constexpr TagDesc tags[] = {
    {"rotation", G_TYPE_UINT, "Rotation", "Rotation of the video stream"},
    {"mirror", G_TYPE_BOOLEAN, "Mirror", "If the video stream is horizontally flipped or not"},
    {"sensor-transform", G_TYPE_STRING, "X-Sensor-Transform", "Transform matrix of sensor"},
    {"transform", G_TYPE_STRING, "Transform", "Transform matrix of stream"},
    {"stream-id", G_TYPE_UINT, "Stream ID", "The ID used to identify the stream in kelm"},
};

/* "keyframe" has no return value: the request's result is dropped. */
void keyframe_class_handler(GstKELMSrc *self, gpointer) {
  (void)gst_kelm_src_force_key_frame(self);
}

/* ---- Lifecycle ----------------------------------------------------------- */

gboolean gst_kelm_src_start(GstBaseSrc *element) {
  GstKELMSrc *self = GST_KELM_SRC(element);
  GstKELMSrcPrivate *priv = self->priv;

  /* Controllable, so that unlock can wake a waiting create. */
  priv->wait.poll = gst_poll_new(TRUE);
  if (!priv->wait.poll) {
    // Read errno first, since the allocation and formatting below may overwrite it. On this path
    // the poll stays null, which unlock, unlock_stop and stop all check for.
    const int error = errno;
    g_autofree gchar *debug = g_strdup_printf("system error: %s", g_strerror(error));
    kelm_src_post_message(self, KELM_SITE, GST_MESSAGE_ERROR, GST_RESOURCE_ERROR,
                          GST_RESOURCE_ERROR_OPEN_READ_WRITE, KELM_NO_DETAILS, debug, nullptr);
    return FALSE;
  }
  g_atomic_int_set(&priv->wait.flushing, FALSE); /* as the new poll */
  // Stop makes the same two resets; repeating them means a run never depends on how the previous
  // one ended. The channel caps below are dropped here and not in stop.
  kelm_src_stream_state_reset(&priv->stream_state);
  gst_kelm_src_key_units_reset(&priv->key_units);
  gst_kelm_src_forget_channel_caps(self);
  {
    // The braces release the lock before the timing reset, so nothing done there runs under it.
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&priv->running.lock);
    priv->running.format = -1;
    priv->running.shared = FALSE;
  }
  gst_kelm_src_timing_reset(self);
  GST_DEBUG_OBJECT(self, "started");
  return TRUE;
}

gboolean gst_kelm_src_stop(GstBaseSrc *element) {
  GstKELMSrc *self = GST_KELM_SRC(element);
  GstKELMSrcPrivate *priv = self->priv;

  /* The descriptor belongs to the stream: it is not closed here. */
  if (priv->wait.fd.fd >= 0) {
    // The descriptor must leave the set while the set still exists. Initialising the entry again
    // puts its fd back to -1, so a second stop skips this branch.
    gst_poll_remove_fd(priv->wait.poll, &priv->wait.fd);
    gst_poll_fd_init(&priv->wait.fd);
  }
  if (priv->wait.poll) {
    gst_poll_free(priv->wait.poll);
    priv->wait.poll = nullptr;
  }
  {
    // Dropping the reference and nulling the pointer happen under one lock, so another thread that
    // takes it sees either a usable stream or null.
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&priv->running.lock);
    g_clear_object(&priv->running.stream);
  }
  kelm_src_stream_state_reset(&priv->stream_state);
  gst_kelm_src_key_units_reset(&priv->key_units);
  GST_DEBUG_OBJECT(self, "stopped");
  return TRUE;
}

gboolean gst_kelm_src_unlock(GstBaseSrc *element) {
  GstKELMSrcPrivate *priv = GST_KELM_SRC(element)->priv;
  // The flag goes up before the poll is woken, so a thread that returns from its wait because of
  // the flush already finds it TRUE. The poll may be null, as unlock can arrive when the element
  // is not started.
  g_atomic_int_set(&priv->wait.flushing, TRUE);
  if (priv->wait.poll) gst_poll_set_flushing(priv->wait.poll, TRUE);
  return TRUE;
}

gboolean gst_kelm_src_unlock_stop(GstBaseSrc *element) {
  GstKELMSrcPrivate *priv = GST_KELM_SRC(element)->priv;
  // Undoes unlock. Until the poll itself leaves the flushing state, a wait on it returns at once
  // with an error.
  g_atomic_int_set(&priv->wait.flushing, FALSE);
  if (priv->wait.poll) gst_poll_set_flushing(priv->wait.poll, FALSE);
  return TRUE;
}

/* A live source: the latency is what the camera adds (see the timing). */
gboolean gst_kelm_src_query(GstBaseSrc *element, GstQuery *query) {
  if (GST_QUERY_TYPE(query) == GST_QUERY_LATENCY) {
    gst_kelm_src_answer_latency(GST_KELM_SRC(element), query);
    return TRUE;
  }
  // Other query types keep the GstBaseSrc behaviour; parent_class is the class saved by the class
  // initialiser.
  return parent_class->query(element, query);
}

/* The stream, the poll and the stream state were released by stop. */
void gst_kelm_src_finalize(GObject *object) {
  GstKELMSrcPrivate *priv = GST_KELM_SRC(object)->priv;

  gst_kelm_src_clear_properties(priv);
  g_free(priv->lookup.validated);
  gst_caps_replace(&priv->timestamp_caps, nullptr);
  g_object_unref(priv->props.settings);
  // Must come before the unref below: the reset empties the settings map through this pointer and
  // then stores it back, leaving one reference to drop.
  kelm_src_stream_state_reset(&priv->stream_state);
  g_object_unref(priv->stream_state.stream_settings);
  gst_caps_replace(&priv->channel_caps.caps, nullptr);
  g_clear_object(&priv->lookup.channel);

  gst_kelm_src_key_units_clear(&priv->key_units);
  g_mutex_clear(&priv->running.lock);
  g_mutex_clear(&priv->timing.lock);
  // Chain up last, because the parent's finalize tears down the rest of the object and priv lies
  // in the same instance memory.
  G_OBJECT_CLASS(parent_class)->finalize(object);
}

/* ---- Type ---------------------------------------------------------------- */

void gst_kelm_src_init(GTypeInstance *instance, gpointer) {
  GstKELMSrc *self = GST_KELM_SRC(instance);
  GstKELMSrcPrivate *priv =
      static_cast<GstKELMSrcPrivate *>(G_STRUCT_MEMBER_P(self, private_offset));
  self->priv = priv;

  // Time format makes segments and buffer timestamps count in nanoseconds. Being live, the source
  // produces nothing in PAUSED, and that state change reports no preroll.
  gst_base_src_set_format(GST_BASE_SRC(self), GST_FORMAT_TIME);
  gst_base_src_set_live(GST_BASE_SRC(self), TRUE);

  priv->wait.poll = nullptr;
  gst_poll_fd_init(&priv->wait.fd);

  /* No key is written here: defaults live in the mirrors only. */
  priv->props.settings = kelm_map_new();
  priv->stream_state.stream_settings = kelm_map_new();
  // Needs the map created just above, since the reset carries it over. GObject hands out zeroed
  // private memory, so the other members it releases are still null here.
  kelm_src_stream_state_reset(&priv->stream_state);
  gst_kelm_src_init_properties(priv);

  g_mutex_init(&priv->running.lock);
  priv->running.format = -1;
  gst_kelm_src_key_units_init(&priv->key_units);
  g_mutex_init(&priv->timing.lock);
  // Latency starts as the range from 0 to unlimited. GST_CLOCK_TIME_NONE is the largest 64-bit
  // value, so in the fields below it cannot be mistaken for a real time such as 0.
  priv->timing.min = 0;
  priv->timing.max = GST_CLOCK_TIME_NONE;
  priv->timing.answered_min = GST_CLOCK_TIME_NONE;
  priv->timing.answered_max = GST_CLOCK_TIME_NONE;
  priv->timing.playing_since = GST_CLOCK_TIME_NONE;
  priv->timestamp_caps = gst_caps_new_empty_simple("timestamp/x-unix");
}

void gst_kelm_src_class_init(gpointer klass, gpointer) {
  GObjectClass *gobject_class = G_OBJECT_CLASS(klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
  GstBaseSrcClass *basesrc_class = GST_BASE_SRC_CLASS(klass);

  // Saved before any slot can be called, because query and finalize chain up through it.
  parent_class = static_cast<GstBaseSrcClass *>(g_type_class_peek_parent(klass));
  // Rewrites the offset in place into the one that instance init adds to the instance pointer.
  // Without this, priv would point at the wrong memory.
  if (private_offset != 0) g_type_class_adjust_private_offset(klass, &private_offset);

  gobject_class->finalize = gst_kelm_src_finalize;
  element_class->change_state = gst_kelm_src_change_state;

  gst_element_class_add_static_pad_template(element_class, &src_template);
  element_class->send_event = gst_kelm_src_send_event;
  gst_element_class_set_static_metadata(element_class, "KELM Source", "Source/KELM",
                                        "Obtains video streams from KELM",
                                        "Camera Platform Team <camera-platform@example.com>");

  basesrc_class->start = gst_kelm_src_start;
  basesrc_class->stop = gst_kelm_src_stop;
  basesrc_class->create = gst_kelm_src_create;
  basesrc_class->unlock = gst_kelm_src_unlock;
  basesrc_class->unlock_stop = gst_kelm_src_unlock_stop;
  basesrc_class->query = gst_kelm_src_query;
  basesrc_class->event = gst_kelm_src_event;
  basesrc_class->fixate = gst_kelm_src_fixate;
  basesrc_class->decide_allocation = gst_kelm_src_decide_allocation;
  basesrc_class->negotiate = gst_kelm_src_negotiate;
  basesrc_class->get_caps = gst_kelm_src_get_caps;
  gobject_class->set_property = gst_kelm_src_set_property;
  gobject_class->get_property = gst_kelm_src_get_property;

  gst_kelm_src_install_properties(gobject_class);

  const GType type = G_TYPE_FROM_CLASS(klass);
  // Has no class handler and carries three unsigned integers; handlers must match that signature,
  // as the compiler cannot check it.
  stream_id_signal = g_signal_new("stream-id", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr,
                                  nullptr, G_TYPE_NONE, 3, G_TYPE_UINT, G_TYPE_UINT, G_TYPE_UINT);
  // The action flag lets an application emit this signal by name to ask for a key frame. With
  // run-last, the class handler makes the request after handlers connected normally.
  keyframe_signal = g_signal_new_class_handler("keyframe", type,
                                               GSignalFlags(G_SIGNAL_RUN_LAST | G_SIGNAL_ACTION),
                                               G_CALLBACK(keyframe_class_handler), nullptr, nullptr,
                                               g_cclosure_marshal_VOID__VOID, G_TYPE_NONE, 0);

  // A null merge function makes these single-valued tags: a tag list holds one value for each, not
  // a list of them.
  for (const TagDesc &tag : tags)
    gst_tag_register(tag.name, GST_TAG_FLAG_META, tag.type, tag.nick, tag.blurb, nullptr);

  // The quark table keeps the pointer and not a copy, so these names must be literals that last as
  // long as the process.
  fd_quark = g_quark_from_static_string("fd");
  pgoffset_quark = g_quark_from_static_string("pgoffset");
  page_size = sysconf(_SC_PAGESIZE);
}

} /* namespace */

// Returns the state to that of a stream not yet begun. Each owned reference is released first,
// then the whole struct is overwritten, so a new owning member needs its release added above the
// assignment or it leaks. The settings map is emptied but stays the same object, so its owner's
// reference remains valid across runs.
void kelm_src_stream_state_reset(KelmSrcStreamState *state) {
  KelmMap *stream_settings = state->stream_settings;
  if (stream_settings) kelm_map_clear(stream_settings);
  g_clear_object(&state->info);
  g_clear_object(&state->channel);
  gst_clear_buffer(&state->codec_data);
  g_clear_pointer(&state->record_sets, g_bytes_unref);
  frame_loans_unref(state->loans);
  gst_clear_caps(&state->pending_caps);
  gst_clear_caps(&state->timing_caps);
  gst_kelm_src_forget_clock(state);
  gst_kelm_src_caps_cache_clear(state);
  *state = KelmSrcStreamState{};
  // The assignment has just nulled this pointer; without restoring it the map would leak and later
  // settings would have nowhere to go.
  state->stream_settings = stream_settings;
  // Both flags start TRUE so that work done for an earlier stream does not count for the next one.
  state->buffer_caps_stale = TRUE;
  state->tags_pending = TRUE;
  // Zero is a valid clock time, so these members need an explicit "not known" value instead of the
  // zero left by the assignment.
  state->last_capture = GST_CLOCK_TIME_NONE;
  state->last_end = GST_CLOCK_TIME_NONE;
  state->seen_capture = GST_CLOCK_TIME_NONE;
  state->seen_playing = GST_CLOCK_TIME_NONE;
  state->delay_max = GST_CLOCK_TIME_NONE;
  state->last_playing = GST_CLOCK_TIME_NONE;
}

GType gst_kelm_src_get_type(void) {
  static gsize type_id = 0;
  // One thread registers the type while others wait here; later calls see a non-zero type_id and
  // skip the block.
  if (g_once_init_enter(&type_id)) {
    GST_DEBUG_CATEGORY_INIT(gst_kelm_src_debug, "kelmsrc", 0, "KELM source element");
    const GType type = g_type_register_static_simple(
        GST_TYPE_BASE_SRC, g_intern_static_string("GstKELMSrc"), sizeof(GstKELMSrcClass),
        gst_kelm_src_class_init, sizeof(GstKELMSrc), gst_kelm_src_init, GTypeFlags(0));
    // Has to be stored before g_once_init_leave publishes the type, since another thread could
    // then create the class at once and adjust an offset that is still 0.
    private_offset = g_type_add_instance_private(type, sizeof(GstKELMSrcPrivate));
    g_once_init_leave(&type_id, type);
  }
  return type_id;
}
