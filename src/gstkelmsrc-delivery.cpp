/* Frame delivery: the create slot, which takes one frame (or AV1 temporal
 * unit) until one is to be pushed, timestamps it, and pushes the stream tags
 * when due. */
#include "gstkelmsrc-caps.h"
#include "gstkelmsrc-private.h"

/* ---- create -------------------------------------------------------------- */

GstFlowReturn gst_kelm_src_create(GstBaseSrc *element, guint64 offset, guint size,
                                  GstBuffer **buf) {
  GstKELMSrc *self = GST_KELM_SRC_CAST(element); /* GstBaseSrc calls with its own */
  GstKELMSrcPrivate *priv = self->priv;

  /* The caps the buffer goes out with, read once: a raw picture's layout
   * needs them during its conversion (they are set before create runs); a
   * coded frame's record may change them while it is converted.  Its frame
   * period, for its duration and the gaps between frames, comes from them. */
  const gboolean raw = priv->running.format == KELM_FORMAT_YUV;
  GstCaps *caps = raw ? gst_kelm_src_buffer_caps(self) : nullptr;
  g_autoptr(GstBuffer) out = nullptr;
  KelmFrame *frame = nullptr;
  const GstClockTime last_end = priv->stream_state.last_end;
  do {
    gst_clear_buffer(&out);
    const GstFlowReturn ret = gst_kelm_src_acquire(self, &out, &frame);
    if (ret != GST_FLOW_OK) return ret;
    if (!gst_kelm_src_send_pending_caps(self)) return GST_FLOW_NOT_NEGOTIATED;
    if (!raw) caps = gst_kelm_src_buffer_caps(self);
    gst_kelm_src_update_latency(self, caps);
  } while (!gst_kelm_src_stamp(self, out, kelm_frame_get_timestamp(frame) * 1000) ||
           gst_kelm_src_paused_meanwhile(self, last_end));

  if (priv->stream_state.tags_pending) {
    const GstFlowReturn ret = gst_kelm_src_push_stream_tags(self);
    if (ret != GST_FLOW_OK) return ret;
  }

  gst_kelm_src_answer_key_units(self, out);
  gst_buffer_add_reference_timestamp_meta(out, priv->timestamp_caps,
                                          kelm_frame_get_custom_timestamp(frame) * 1000,
                                          GST_CLOCK_TIME_NONE);
  gst_kelm_src_copy_on_pressure(self, &out);
  gst_kelm_src_note_delay(self, kelm_frame_get_timestamp(frame) * 1000);
  GST_LOG_OBJECT(self, "buffer %" GST_PTR_FORMAT, out);
  *buf = g_steal_pointer(&out);
  return GST_FLOW_OK;
}
