/* Codec configuration records carried in the caps field "codec_data":
 * avcC (H.264), hvcC (H.265) and av1C (AV1). */
#ifndef CODECDATA_H
#define CODECDATA_H

#include <gst/gst.h>

G_BEGIN_DECLS

#define CODEC_DATA_ERROR (codec_data_error_quark())
GQuark codec_data_error_quark(void);

/* Builds avcC (is_h264) or hvcC from the parameter sets at the start of a
 * key frame.  The chroma format, bit depths and temporal layers come from
 * the first SPS.  On success codec_data_offset is where the first slice's start
 * code begins and level is level_idc / general_level_idc; NULL on failure. */
GstBuffer *codec_data_parse_h26x(const guint8 *data, gsize size, gboolean is_h264,
                                 guint32 *codec_data_offset, guint32 *level);

/* TRUE when data (a key frame's first chunk) starts with a complete set of
 * parameter sets that differ from those in record (built by
 * codec_data_parse_h26x with the same is_h264).  FALSE when they are the
 * same or data holds no complete set.  Nothing is copied. */
gboolean codec_data_h26x_changed(GstBuffer *record, const guint8 *data, gsize size,
                                 gboolean is_h264);

/* Sets "profile" and "level" (H.265 also "tier") on caps from an avcC or
 * hvcC record, as GStreamer's parsers name them. */
void codec_data_h26x_set_caps(GstBuffer *record, gboolean is_h264, GstCaps *caps);

/* Removes emulation-prevention bytes (00 00 03 -> 00 00) in place; returns
 * the new length. */
gint remove_emulation_prevention_bytes(guint8 *bytes, gint length);

/* Builds av1C from a temporal unit that starts with a 2-byte temporal
 * delimiter and a sequence header OBU; sets "profile", "level", "tier" and
 * "bit-depth-luma" on caps.  NULL with error set on failure. */
GstBuffer *codec_data_parse_av1(const guint8 *data, gsize size, GstCaps *caps, GError **error);

/* Sets the caps fields of codec_data_parse_av1 again from an av1C record. */
void codec_data_av1_set_caps(GstBuffer *record, GstCaps *caps);

G_END_DECLS

#endif /* CODECDATA_H */
