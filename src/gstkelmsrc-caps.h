/* What the stream itself tells about its caps and its buffers: the codec
 * fields that come from the configuration record, the complete raw video
 * description, and each buffer's duration.
 * Not installed; included by the element's own files and its unit tests. */
#ifndef GST_KELM_SRC_CAPS_H
#define GST_KELM_SRC_CAPS_H

#include <gst/video/video.h>

#include "gstkelmsrc-private.h"

/* Sets on caps (writable; every structure) what the running stream tells:
 * H.264/H.265 "profile" and "level" ("tier"), AV1 "profile", "level",
 * "tier" and "bit-depth-luma", all from the configuration record once
 * there is one; "codec_data" for avc, hvc1 and AV1 (never for byte-stream,
 * which carries its parameter sets in the stream); raw video
 * "pixel-aspect-ratio", "colorimetry" and "interlace-mode".  Streaming
 * thread. */
void gst_kelm_src_caps_add_stream_fields(GstKELMSrc *self, GstCaps *caps);

/* After the configuration record changed: pushes the source pad's current
 * caps with the stream fields refreshed, when they differ.  Nothing while
 * the pad has no caps (the first negotiation adds the fields itself). */
void gst_kelm_src_caps_refresh(GstKELMSrc *self);

/* The source pad's current caps (owned by the stream state; NULL without
 * caps), with the duration and the raw video description below derived
 * from them when they are not the caps of the last call.  They are read
 * from the pad only after gst_kelm_src_caps_sent(). */
GstCaps *gst_kelm_src_buffer_caps(GstKELMSrc *self);
/* Marks the current caps as changed: called after every caps event the
 * element sends (gst_base_src_set_caps included), whatever its result. */
void gst_kelm_src_caps_sent(GstKELMSrc *self);
/* Drops what gst_kelm_src_buffer_caps keeps; called by the state's reset. */
void gst_kelm_src_caps_cache_clear(KelmSrcStreamState *state);

/* The chunks of a raw picture: their number and the sizes of the first
 * ones. */
struct KelmPlaneChunks {
  guint count = 0;
  gsize size[GST_VIDEO_MAX_PLANES] = {};
};

/* The raw picture's GstVideoMeta (for the caps of the last
 * gst_kelm_src_buffer_caps call), with the plane offsets and strides the
 * camera's buffer has (one chunk per plane, or all planes in one chunk);
 * takes out and returns the buffer to send.  When the
 * camera's layout is not GStreamer's default one and downstream did not say
 * it reads video metas, the picture is copied into the default layout
 * instead (and the camera's buffer given back at once).  Out is returned
 * as it is when its layout does not fit the negotiated picture. */
GstBuffer *gst_kelm_src_add_video_meta(GstKELMSrc *self, GstBuffer *out,
                                       const KelmPlaneChunks &chunks);

/* The GstBaseSrc decide_allocation slot: notes whether downstream reads
 * video metas, then lets GstBaseSrc decide. */
gboolean gst_kelm_src_decide_allocation(GstBaseSrc *element, GstQuery *query);

#endif /* GST_KELM_SRC_CAPS_H */
