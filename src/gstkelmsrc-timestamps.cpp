/* Output timestamps: the running time of a frame's capture, or in monolith
 * mode the capture time itself with a segment of the element's own. */
#include "gstkelmsrc-private.h"

/* ---- Timestamps ---------------------------------------------------------- */

/* Monolith mode: the capture time itself, with a segment of the element's own
 * sent once per start that maps it to running time. */
static GstClockTime monolith_timestamp(GstKELMSrc *self, GstClockTime capture) {
  GstKELMSrcPrivate *priv = self->priv;
  if (!priv->stream_state.segment_sent) {
    g_autoptr(GstClock) clock = gst_element_get_clock(GST_ELEMENT(self));
    /* With base time 0 running time equals capture time; otherwise running
     * time starts at 0 with this buffer. */
    const GstClockTime start =
        clock && gst_element_get_base_time(GST_ELEMENT(self)) == 0 ? 0 : capture;
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    segment.start = start;
    segment.time = start;
    {
      ObjectLock lock(self);
      segment.stop = GST_BASE_SRC(self)->segment.stop;
    }
    GST_DEBUG_OBJECT(self, "own segment from %" GST_TIME_FORMAT, GST_TIME_ARGS(start));
    gst_base_src_new_segment(GST_BASE_SRC(self), &segment);
    priv->stream_state.segment_sent = TRUE;
  }
  return capture;
}

/* Default mode: the running time of the moment of capture. */
static GstClockTime running_time_of_capture(GstKELMSrc *self, GstClockTime capture) {
  GstClockTime base, now;
  {
    g_autoptr(GstClock) clock = gst_element_get_clock(GST_ELEMENT(self));
    if (!clock) return GST_CLOCK_TIME_NONE;
    base = gst_element_get_base_time(GST_ELEMENT(self));
    now = gst_clock_get_time(clock);
  }
  /* How long ago the frame was captured; wraps when it lies ahead. */
  const GstClockTime age = gst_clock_get_time(self->priv->system_clock) - capture;
  if (now == GST_CLOCK_TIME_NONE) return GST_CLOCK_TIME_NONE;
  const GstClockTime running = now - base;
  return age >= running ? 0 : running - age;
}

GstClockTime gst_kelm_src_timestamp(GstKELMSrc *self, GstClockTime capture) {
  gboolean monolith;
  {
    ObjectLock lock(self);
    monolith = self->priv->props.monolith_timestamp_mode;
  }
  return monolith ? monolith_timestamp(self, capture) : running_time_of_capture(self, capture);
}
