/* Upstream events and the "keyframe" action signal of kelmsrc.
 *
 * "RenewStream" (and "keyframe") ask the running stream for a key frame at
 * once; "GstForceKeyUnit" asks for one at its running time (see
 * gstkelmsrc-keyunits.cpp); "UpdateStreamSettings" changes encoder settings
 * of a stream that was created not shared.  The library calls hold the
 * running stream's lock, so that stop cannot release the stream meanwhile;
 * applied values are mirrored into the properties afterwards, with no lock
 * held (each property set takes the object lock itself).  Failures are
 * silent: the event answers FALSE.
 *
 * GstBaseSrc drops custom upstream events sent to the element itself
 * (gst_element_send_event); send_event hands them to the event method, so
 * that an application steers the element as a downstream element does.
 */
#include <array>
#include <optional>

#include "gstkelmsrc-private.h"

namespace {

/* ---- "UpdateStreamSettings" ---------------------------------------------- */

/* One field of the event structure, in the order examined.  Each is an int
 * that the property named here must accept as it stands: anything out of
 * that property's range refuses the whole event before the library sees it. */
struct UpdateField {
  const char *field;
  const char *key;
  const char *property;
  bool video_codec; /* accepted only on H.264, H.265 or AV1 */
  bool kbit;        /* kbit/s, sent in bit/s */
};

constexpr UpdateField update_fields[] = {
    {"t-gdr", "trim.gdr", "t-gdr", false, false},
    {"t-gop-mode", "trim.gop_mode", "t-gop-mode", false, false},
    {"frame-skip-mode", "trim.skip_mode", "frame-skip-mode", false, false},
    {"compression", "compression", "compression", false, false},
    {"videokeyframeinterval", "gop_length", "keyframe-interval", true, false},
    {"videomaxbitrate", "bitrate", "bitrate-max", false, true},
    {"t-strength", "trim.strength", "t-strength", false, false},
};
constexpr gsize N_UPDATE_FIELDS = G_N_ELEMENTS(update_fields);

/* Rows of update_fields in the order their properties follow an applied
 * update: compression, bit rate, GOP length, then the TrimFlow settings. */
constexpr guint mirror_order[] = {3, 5, 4, 0, 1, 2, 6};
static_assert(G_N_ELEMENTS(mirror_order) == N_UPDATE_FIELDS, "every field mirrored once");

/* The event's values, by row of update_fields. */
using UpdateValues = std::array<std::optional<gint>, N_UPDATE_FIELDS>;

/* `value` as a value of the property; FALSE when its type cannot hold it. */
gboolean property_value(GstKELMSrc *self, const char *property, gint value, GValue *out) {
  GParamSpec *pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(self), property);
  g_value_init(out, pspec->value_type);
  if (G_IS_PARAM_SPEC_UINT(pspec)) {
    if (value < 0) return FALSE;
    g_value_set_uint(out, guint(value));
  } else if (G_IS_PARAM_SPEC_ENUM(pspec)) {
    g_value_set_enum(out, value);
  } else {
    return FALSE;
  }
  /* Validation changes a value outside the range or the enum. */
  return !g_param_value_validate(pspec, out);
}

/* The update map of the structure and the values behind it, or NULL when a
 * field is refused. */
KelmMap *collect_update(GstKELMSrc *self, const GstStructure *s, gint format,
                        UpdateValues &values) {
  g_autoptr(KelmMap) update = kelm_map_new();
  for (gsize i = 0; i < N_UPDATE_FIELDS; ++i) {
    const UpdateField &f = update_fields[i];
    if (!gst_structure_has_field(s, f.field)) continue;
    gint value;
    g_auto(GValue) as_property = G_VALUE_INIT;
    if (!gst_structure_get_int(s, f.field, &value) ||
        !property_value(self, f.property, value, &as_property) ||
        (f.video_codec && !kelm_format_is_video_codec(format))) {
      GST_DEBUG_OBJECT(self, "UpdateStreamSettings: field \"%s\" refused", f.field);
      return nullptr;
    }
    values[i] = value;
    kelm_map_set_uint32(update, f.key,
                        f.kbit ? kelm_kbit_to_bit(self, guint32(value)) : guint32(value));
  }
  return static_cast<KelmMap *>(g_steal_pointer(&update));
}

gboolean update_stream_settings(GstKELMSrc *self, const GstStructure *s) {
  GstKELMSrcPrivate *priv = self->priv;
  gboolean shared, have_stream;
  gint format;
  {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&priv->running.lock);
    have_stream = priv->running.stream != nullptr;
    shared = priv->running.shared;
    format = priv->running.format;
  }
  /* A stream created shared is never changed from here, whatever
   * "is-shared-stream" says now; before there is a stream, the property
   * tells. */
  if (!have_stream) {
    ObjectLock lock(self);
    shared = priv->props.is_shared_stream;
  }
  if (shared) return FALSE;

  UpdateValues values;
  g_autoptr(KelmMap) update = collect_update(self, s, format, values);
  if (!update) return FALSE;
  if (kelm_map_empty(update)) return TRUE;

  g_autoptr(GError) error = nullptr;
  {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&priv->running.lock);
    if (!priv->running.stream || !kelm_stream_set_settings(priv->running.stream, update, &error)) {
      GST_DEBUG_OBJECT(self, "UpdateStreamSettings not applied: %s",
                       error ? error->message : "no stream");
      return FALSE;
    }
  }

  /* Through the setters, with the event's own values, so that the
   * properties read what the stream runs with and a later stream starts
   * with the same: the bit rate goes where the next start takes it from. */
  for (guint i : mirror_order) {
    if (!values[i]) continue;
    const UpdateField &f = update_fields[i];
    if (f.kbit) {
      gst_kelm_src_mirror_max_bitrate(self, guint(*values[i]));
      continue;
    }
    g_auto(GValue) value = G_VALUE_INIT;
    property_value(self, f.property, *values[i], &value);
    gst_kelm_src_mirror_update(self, f.property, &value);
  }
  GST_DEBUG_OBJECT(self, "UpdateStreamSettings applied");
  return TRUE;
}

} /* namespace */

gboolean gst_kelm_src_force_key_frame(GstKELMSrc *self) {
  GstKELMSrcPrivate *priv = self->priv;
  g_autoptr(GError) error = nullptr;
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&priv->running.lock);
  /* Also covers -1: nothing negotiated yet. */
  if (!priv->running.stream || !kelm_format_is_video_codec(priv->running.format)) return FALSE;
  if (!kelm_stream_force_key_frame(priv->running.stream, &error)) return FALSE;
  /* The key frame that comes next tells nothing of the camera's own GOP. */
  g_atomic_int_set(&priv->key_units.asked, TRUE);
  return TRUE;
}

gboolean gst_kelm_src_event(GstBaseSrc *element, GstEvent *event) {
  GstKELMSrc *self = GST_KELM_SRC(element);
  if (GST_EVENT_TYPE(event) != GST_EVENT_CUSTOM_UPSTREAM)
    return parent_class->event(element, event);

  const GstStructure *s = gst_event_get_structure(event);
  if (!s) return FALSE;
  if (gst_structure_has_name(s, "RenewStream")) return gst_kelm_src_force_key_frame(self);
  if (gst_structure_has_name(s, "GstForceKeyUnit"))
    return gst_kelm_src_request_key_unit(self, event);
  if (gst_structure_has_name(s, "UpdateStreamSettings")) return update_stream_settings(self, s);
  return parent_class->event(element, event);
}

gboolean gst_kelm_src_send_event(GstElement *element, GstEvent *event) {
  if (GST_EVENT_TYPE(event) != GST_EVENT_CUSTOM_UPSTREAM)
    return GST_ELEMENT_CLASS(parent_class)->send_event(element, event);
  /* The event method does not take the event; send_event does. */
  const gboolean result = gst_kelm_src_event(GST_BASE_SRC(element), event);
  gst_event_unref(event);
  return result;
}
