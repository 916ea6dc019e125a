/* Key-unit requests ("GstForceKeyUnit") with a running time.
 *
 * Recording elements (splitmuxsink, hlssink2) ask for the key unit that
 * starts their next file at the running time the file should start.  A
 * request without a running time, or with one already past, is asked of
 * the library at once; a later one waits until a frame captured at or after
 * that running time comes through create, and is asked of the library then,
 * so that the next frame is the key frame.  As encoders do, the key frame
 * that answers a request is preceded by a downstream force-key-unit event
 * with the request's running time, all-headers and count.
 *
 * The key frame is never earlier than asked, so it comes a frame after the
 * time (two when the camera had the next frame encoded already).  Asking a
 * frame ahead would land it on the frame at the time, but capture jitter
 * puts that frame just before the time as often as after it, and
 * splitmuxsink then neither cuts there nor asks again.
 *
 * `key_units.lock` is a leaf lock: the library is asked and the event queued
 * with no lock held.  create reads `pending` without the lock, so that a
 * stream nobody asks anything of pays one atomic read per buffer.
 */
#include <gst/video/video-event.h>

#include "gstkelmsrc-private.h"

namespace {

/* Called with `lock` held. */
void update_pending(KelmSrcKeyUnits *units) {
  g_atomic_int_set(&units->pending, units->answer_due || units->waiting->len > 0);
}

/* Two requests answered by one key frame: one event, for the later of the
 * two times, with headers when either wanted them. */
void merge(KelmKeyUnitRequest &into, const KelmKeyUnitRequest &request) {
  if (!GST_CLOCK_TIME_IS_VALID(into.running_time) ||
      (GST_CLOCK_TIME_IS_VALID(request.running_time) && request.running_time > into.running_time))
    into.running_time = request.running_time;
  into.all_headers = into.all_headers || request.all_headers;
  into.count = MAX(into.count, request.count);
}

/* Called with `lock` held: the next key frame answers `request` too.  TRUE
 * when nothing was due yet. */
gboolean add_due(KelmSrcKeyUnits *units, const KelmKeyUnitRequest &request) {
  const gboolean first = !units->answer_due;
  if (first)
    units->answer = request;
  else
    merge(units->answer, request);
  units->answer_due = TRUE;
  update_pending(units);
  return first;
}

/* Called with `lock` held.  Requests keep the order of their times. */
void add_waiting(KelmSrcKeyUnits *units, const KelmKeyUnitRequest &request) {
  guint i = 0;
  while (i < units->waiting->len &&
         g_array_index(units->waiting, KelmKeyUnitRequest, i).running_time <= request.running_time)
    ++i;
  g_array_insert_val(units->waiting, i, request);
  update_pending(units);
}

/* Called with `lock` held: moves every waiting request due at `running_time`
 * into `into`; TRUE when there was one. */
gboolean take_due(KelmSrcKeyUnits *units, GstClockTime running_time, KelmKeyUnitRequest &into,
                  gboolean have) {
  guint n = 0;
  while (n < units->waiting->len &&
         g_array_index(units->waiting, KelmKeyUnitRequest, n).running_time <= running_time) {
    const KelmKeyUnitRequest &request = g_array_index(units->waiting, KelmKeyUnitRequest, n);
    if (have)
      merge(into, request);
    else
      into = request;
    have = TRUE;
    ++n;
  }
  if (n) g_array_remove_range(units->waiting, 0, n);
  update_pending(units);
  return have;
}

/* The running time on the pipeline's clock now, or NONE without a clock. */
GstClockTime running_time_now(GstKELMSrc *self) {
  g_autoptr(GstClock) clock = gst_element_get_clock(GST_ELEMENT(self));
  if (!clock) return GST_CLOCK_TIME_NONE;
  const GstClockTime now = gst_clock_get_time(clock);
  const GstClockTime base = gst_element_get_base_time(GST_ELEMENT(self));
  return now != GST_CLOCK_TIME_NONE && now >= base ? now - base : GST_CLOCK_TIME_NONE;
}

gint running_format(GstKELMSrcPrivate *priv) {
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&priv->running.lock);
  return priv->running.stream ? priv->running.format : -1;
}

} /* namespace */

void gst_kelm_src_key_units_init(KelmSrcKeyUnits *units) {
  g_mutex_init(&units->lock);
  units->waiting = g_array_new(FALSE, FALSE, sizeof(KelmKeyUnitRequest));
  units->answer_due = FALSE;
  units->pending = 0;
}

void gst_kelm_src_key_units_clear(KelmSrcKeyUnits *units) {
  g_array_unref(units->waiting);
  g_mutex_clear(&units->lock);
}

void gst_kelm_src_key_units_reset(KelmSrcKeyUnits *units) {
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&units->lock);
  g_array_set_size(units->waiting, 0);
  units->answer_due = FALSE;
  update_pending(units);
}

gboolean gst_kelm_src_request_key_unit(GstKELMSrc *self, GstEvent *event) {
  GstKELMSrcPrivate *priv = self->priv;
  KelmSrcKeyUnits *units = &priv->key_units;
  KelmKeyUnitRequest request = {GST_CLOCK_TIME_NONE, FALSE, 0};
  gst_video_event_parse_upstream_force_key_unit(event, &request.running_time, &request.all_headers,
                                                &request.count);
  /* JPEG, raw, or nothing negotiated yet. */
  if (!kelm_format_is_video_codec(running_format(priv))) return FALSE;

  const GstClockTime now = running_time_now(self);
  if (GST_CLOCK_TIME_IS_VALID(request.running_time) && GST_CLOCK_TIME_IS_VALID(now) &&
      request.running_time > now) {
    GST_DEBUG_OBJECT(self, "key unit wanted at %" GST_TIME_FORMAT ", now %" GST_TIME_FORMAT,
                     GST_TIME_ARGS(request.running_time), GST_TIME_ARGS(now));
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&units->lock);
    add_waiting(units, request);
    return TRUE;
  }

  /* Due before the library is asked: the key frame may come at once. */
  {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&units->lock);
    add_due(units, request);
  }
  GST_DEBUG_OBJECT(self, "key unit wanted now");
  return gst_kelm_src_force_key_frame(self);
}

void gst_kelm_src_answer_key_units(GstKELMSrc *self, GstBuffer *buffer) {
  GstKELMSrcPrivate *priv = self->priv;
  KelmSrcKeyUnits *units = &priv->key_units;
  if (!g_atomic_int_get(&units->pending)) return;

  const GstClockTime pts = GST_BUFFER_PTS(buffer);
  GstSegment segment;
  {
    ObjectLock lock(self);
    gst_segment_copy_into(&GST_BASE_SRC(self)->segment, &segment);
  }
  const GstClockTime running_time = gst_segment_to_running_time(&segment, GST_FORMAT_TIME, pts);
  if (!GST_CLOCK_TIME_IS_VALID(running_time)) return;

  const gboolean key = !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
  gboolean answered = FALSE, ask = FALSE;
  KelmKeyUnitRequest answer = {GST_CLOCK_TIME_NONE, FALSE, 0};
  {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&units->lock);
    if (key) {
      /* Whatever is due now, asked for or not, this key frame answers. */
      if (units->answer_due) {
        answer = units->answer;
        answered = TRUE;
        units->answer_due = FALSE;
      }
      answered = take_due(units, running_time, answer, answered);
    } else {
      KelmKeyUnitRequest due;
      /* The time is reached: the next frame is to be the key frame,
       * unless one was asked for already. */
      if (take_due(units, running_time, due, FALSE)) ask = add_due(units, due);
    }
  }

  if (ask) {
    GST_DEBUG_OBJECT(self, "key unit due at %" GST_TIME_FORMAT, GST_TIME_ARGS(running_time));
    /* Refused: the next key frame of the stream's own answers the request. */
    if (!gst_kelm_src_force_key_frame(self))
      GST_DEBUG_OBJECT(self, "key frame request refused by the library");
  }
  if (answered) {
    const GstClockTime event_time =
        GST_CLOCK_TIME_IS_VALID(answer.running_time) ? answer.running_time : running_time;
    GST_DEBUG_OBJECT(self, "key unit for %" GST_TIME_FORMAT " at %" GST_TIME_FORMAT,
                     GST_TIME_ARGS(event_time), GST_TIME_ARGS(running_time));
    /* GstBaseSrc pushes it after the segment, ahead of this buffer. */
    GST_ELEMENT_CLASS(parent_class)
        ->send_event(GST_ELEMENT(self),
                     gst_video_event_new_downstream_force_key_unit(
                         pts, gst_segment_to_stream_time(&segment, GST_FORMAT_TIME, pts),
                         event_time, answer.all_headers, answer.count));
  }
}
