/* The stall watch: a camera that stops giving frames while the element
 * waits for one is reported once, with a warning on the bus after a second
 * without a frame (two frame periods of a stream slower than 2 fps), and its
 * end with a message when frames come again.
 *
 * It runs on the streaming thread inside the acquisition's wait: each take
 * from the library begins a wait, the wait on the stream's descriptor is
 * bounded by the time the warning is due, and a frame that arrives ends the
 * stall.  GstBaseSrc lets a live source's wait go on in PAUSED: time spent
 * in any state but PLAYING does not count (the wait looks at the state every
 * tenth of a second meanwhile); a stall reported before a pause is not
 * reported again after it. */
#include "gstkelmsrc-private.h"

namespace {

/* How long the element waits for a frame before it reports a stall: a
 * second, or two frame periods of a slower stream. */
constexpr gint64 kStallUs = G_USEC_PER_SEC;

/* How often a wait in PAUSED looks whether PLAYING began. */
constexpr GstClockTime kPausedCheck = 100 * GST_MSECOND;

gint64 stall_us(const KelmSrcStreamState &state) {
  if (!GST_CLOCK_TIME_IS_VALID(state.duration)) return kStallUs;
  return MAX(kStallUs, gint64(2 * state.duration / GST_USECOND));
}

} /* namespace */

void gst_kelm_src_stall_begin(GstKELMSrc *self) {
  self->priv->stream_state.stall.waiting_since = g_get_monotonic_time();
}

GstClockTime gst_kelm_src_stall_wait(GstKELMSrc *self, GstClockTime timeout) {
  KelmSrcStall &stall = self->priv->stream_state.stall;
  if (stall.stalled_since || !stall.waiting_since) return timeout;
  gboolean playing;
  {
    ObjectLock lock(self);
    playing =
        GST_STATE(self) == GST_STATE_PLAYING && GST_STATE_PENDING(self) == GST_STATE_VOID_PENDING;
  }
  /* A live source waits on in PAUSED: that time does not count, and the
   * wait looks again now and then. */
  if (!playing) {
    stall.waiting_since = g_get_monotonic_time();
    return GST_CLOCK_TIME_IS_VALID(timeout) ? MIN(timeout, kPausedCheck) : kPausedCheck;
  }
  const gint64 waited = g_get_monotonic_time() - stall.waiting_since;
  const gint64 limit = stall_us(self->priv->stream_state);
  if (waited < limit) {
    const GstClockTime due = GstClockTime(limit - waited) * GST_USECOND;
    return GST_CLOCK_TIME_IS_VALID(timeout) ? MIN(timeout, due) : due;
  }
  stall.stalled_since = stall.waiting_since;
  /* A descriptor that keeps waking the wait without a buffer has a warning
   * of its own: the stall is not told twice, only its end. */
  if (self->priv->stream_state.spurious_run > 0) return timeout;
  kelm_src_post_message(self, KELM_SITE, GST_MESSAGE_WARNING, GST_RESOURCE_ERROR,
                        GST_RESOURCE_ERROR_READ, KELM_NO_DETAILS, nullptr,
                        "no frame from the camera for %.1f s", waited / 1e6);
  return timeout;
}

void gst_kelm_src_stall_frame(GstKELMSrc *self) {
  KelmSrcStall &stall = self->priv->stream_state.stall;
  stall.waiting_since = 0;
  if (!stall.stalled_since) return;
  const gint64 stalled = g_get_monotonic_time() - stall.stalled_since;
  stall.stalled_since = 0;
  kelm_src_post_message(self, KELM_SITE, GST_MESSAGE_INFO, GST_RESOURCE_ERROR,
                        GST_RESOURCE_ERROR_READ, KELM_NO_DETAILS, nullptr,
                        "frames from the camera again after %.1f s", stalled / 1e6);
}
