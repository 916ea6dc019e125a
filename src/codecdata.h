/* Codec configuration records carried in the caps field "codec_data":
 * avcC (H.264), hvcC (H.265) and av1C (AV1). */
#ifndef CODECDATA_H
#define CODECDATA_H

#include <gst/gst.h>

G_BEGIN_DECLS

#define CODEC_DATA_ERROR (codec_data_error_quark())
GQuark codec_data_error_quark(void);

/* Builds avcC (is_h264) or hvcC from the parameter sets at the start of a
 * key frame.  On success codec_data_offset is where the first slice's start
 * code begins and level is level_idc / general_level_idc; NULL on failure. */
GstBuffer *codec_data_parse_h26x(const guint8 *data, gsize size, gboolean is_h264,
                                 guint32 *codec_data_offset, guint32 *level);

/* Removes emulation-prevention bytes (00 00 03 -> 00 00) in place; returns
 * the new length. */
gint remove_emulation_prevention_bytes(guint8 *bytes, gint length);

/* Builds av1C from a temporal unit that starts with a 2-byte temporal
 * delimiter and a sequence header OBU; sets "profile", "level", "tier" and
 * "bit-depth-luma" on caps.  NULL with error set on failure. */
GstBuffer *codec_data_parse_av1(const guint8 *data, gsize size, GstCaps *caps,
                                GError **error);

G_END_DECLS

#endif /* CODECDATA_H */
