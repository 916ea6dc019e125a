/* Upstream events and the "keyframe" action signal of kelmsrc.
 *
 * "RenewStream" and "GstForceKeyUnit" (and "keyframe") ask the running
 * stream for a key frame; "UpdateStreamSettings" changes encoder settings
 * of a stream that is not shared.  Both hold the running stream's lock for the
 * library call, so that stop cannot release the stream meanwhile; applied
 * values are mirrored into the properties afterwards, with no lock held
 * (each property set takes the object lock itself).  Failures are silent:
 * the event answers FALSE.
 */
#include <string.h>

#include "gstkelmsrc-private.h"

namespace {

/* Formats whose encoder can be asked for a key frame or a GOP length. */
gboolean is_video_codec(gint format) {
  return format == KELM_FORMAT_H264 || format == KELM_FORMAT_H265 ||
         format == KELM_FORMAT_AV1;
}

/* ---- "UpdateStreamSettings" ---------------------------------------------- */

/* One field of the event structure, in the order examined.  Each is an int;
 * the acceptance test compares it as an unsigned number, so negative values
 * fail an upper bound. */
struct UpdateField {
  const char *field;
  const char *key;
  guint32 max;        /* highest value accepted */
  bool video_codec;   /* accepted only on H.264, H.265 or AV1 */
  bool kbit;          /* kbit/s, sent in bit/s */
};

constexpr UpdateField update_fields[] = {
    {"t-gdr", "trim.gdr", 3, false, false},
    {"t-gop-mode", "trim.gop_mode", 1, false, false},
    {"frame-skip-mode", "trim.skip_mode", 1, false, false},
    {"compression", "compression", G_MAXUINT32, false, false},
    {"videokeyframeinterval", "gop_length", G_MAXUINT32, true, false},
    {"videomaxbitrate", "bitrate", G_MAXUINT32, false, true},
    {"t-strength", "trim.strength", G_MAXUINT32, false, false},
};

/* An applied key mirrored into its property, in this order. */
struct MirroredKey {
  const char *key;
  const char *property;
  guint32 divisor;   /* bit/s back into kbit/s */
};

constexpr MirroredKey mirrored_keys[] = {
    {"compression", "compression", 1},
    {"bitrate", "bitrate-max", 1000},
    {"gop_length", "keyframe-interval", 1},
    {"trim.gdr", "t-gdr", 1},
    {"trim.gop_mode", "t-gop-mode", 1},
    {"trim.skip_mode", "frame-skip-mode", 1},
    {"trim.strength", "t-strength", 1},
};

/* The update map of the structure, or NULL when a field is refused. */
KelmMap *collect_update(GstKELMSrc *self, const GstStructure *s) {
  g_autoptr(KelmMap) update = kelm_map_new();
  for (const UpdateField &f : update_fields) {
    if (!gst_structure_has_field(s, f.field)) continue;
    gint value;
    if (!gst_structure_get_int(s, f.field, &value) || guint32(value) > f.max ||
        (f.video_codec && !is_video_codec(self->priv->running.format))) {
      GST_DEBUG_OBJECT(self, "UpdateStreamSettings: field \"%s\" refused", f.field);
      return nullptr;
    }
    kelm_map_set_uint32(update, f.key,
                        f.kbit ? kelm_kbit_to_bit(self, guint32(value)) : guint32(value));
  }
  return static_cast<KelmMap *>(g_steal_pointer(&update));
}

gboolean update_stream_settings(GstKELMSrc *self, const GstStructure *s) {
  GstKELMSrcPrivate *priv = self->priv;
  gboolean shared;
  {
    ObjectLock lock(self);
    shared = priv->props.is_shared_stream;
  }
  /* A shared stream is never changed from here. */
  if (shared) return FALSE;

  g_autoptr(KelmMap) update = collect_update(self, s);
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

  /* Through the setter, so that `settings` follows and a later stream
   * starts with the applied values. */
  for (const MirroredKey &m : mirrored_keys) {
    if (!kelm_map_contains(update, m.key)) continue;
    g_object_set(self, m.property, kelm_map_get_uint32(update, m.key, 0) / m.divisor,
                 nullptr);
  }
  GST_DEBUG_OBJECT(self, "UpdateStreamSettings applied");
  return TRUE;
}

}  // namespace

gboolean gst_kelm_src_force_key_frame(GstKELMSrc *self) {
  GstKELMSrcPrivate *priv = self->priv;
  g_autoptr(GError) error = nullptr;
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&priv->running.lock);
  /* Also covers -1: nothing negotiated yet. */
  if (!priv->running.stream || !is_video_codec(priv->running.format)) return FALSE;
  return kelm_stream_force_key_frame(priv->running.stream, &error);
}

gboolean gst_kelm_src_event(GstBaseSrc *element, GstEvent *event) {
  GstKELMSrc *self = GST_KELM_SRC(element);
  if (GST_EVENT_TYPE(event) != GST_EVENT_CUSTOM_UPSTREAM)
    return parent_class->event(element, event);

  const GstStructure *s = gst_event_get_structure(event);
  if (!s) return FALSE;
  if (gst_structure_has_name(s, "RenewStream") ||
      gst_structure_has_name(s, "GstForceKeyUnit"))
    return gst_kelm_src_force_key_frame(self);
  if (gst_structure_has_name(s, "UpdateStreamSettings"))
    return update_stream_settings(self, s);
  return parent_class->event(element, event);
}
