/* Key-unit requests ("GstForceKeyUnit") with a running time.
 *
 * Recording elements (splitmuxsink, hlssink2) ask for the key unit that
 * starts their next file at the running time the file should start.  A
 * request without a running time, or with one already past, is asked of
 * the library at once.  A later one is answered by the first frame whose
 * running time is at or after the one asked for, whatever the camera's own
 * key-frame interval, so that a request that falls on one of the camera's
 * own key frames does not restart its GOP.  As encoders do, the key frame
 * that answers a request is preceded by a downstream force-key-unit event
 * with the request's running time, all-headers and count.
 *
 * The library makes the first frame it captures after the call a key frame
 * (a camera whose encoder lags behind its capture does the same: the
 * request goes with the next picture captured).  So the element must ask
 * after the capture of the last frame before the time and before the
 * capture of the first one at it: it keeps the request, predicts from the
 * frames seen (the last one's running time and the frame period) which
 * frame is the first at the time, and asks the library from a wait on the
 * pipeline clock half a frame period before that frame's expected capture,
 * but not before the time itself.  That is the lead time the library gets:
 * up to half a frame period, and none when the time falls on a frame (as a
 * cut a whole number of frame periods after a key frame does): whatever
 * frame the library makes the key frame is then captured after the call,
 * so the key frame is never early, and a prediction gone wrong (a camera
 * that fell behind) makes it late, never early.  A frame predicted to be
 * one of the camera's own key frames (its key-frame distance is the one
 * seen twice in a row between key frames nobody asked for) is not asked for: it answers when it
 * comes at the time, and the frame after it is asked for when it comes a
 * little before (capture jitter puts a frame that falls on the time on
 * either side of it).  So a request on the camera's own GOP does not
 * restart it.  A frame at the time that is not a key frame (the wait came
 * too late: no clock, a test clock, a machine too slow) makes the element
 * ask at once, and the next frame answers.
 *
 * `key_units.lock` guards everything here and is taken by event threads,
 * the clock's thread and the streaming thread; the clock is scheduled and
 * unscheduled under it (a clock calls back with no lock of its own held).
 * The library is asked and the event queued with no lock held.  create
 * reads `pending` without the lock, so that a stream nobody asks anything
 * of pays one atomic read per buffer. */
#include <gst/video/video-event.h>

#include "gstkelmsrc-private.h"

namespace {

/* A frame expected this much before a request's time may still come at
 * it: capture jitter. */
GstClockTime jitter(const KelmSrcKeyUnits *units) { return units->period / 4; }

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

/* Called with `lock` held: moves every waiting request due by a frame at
 * `running_time` into `into`; TRUE when there was one. */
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

/* Called with `lock` held: drops the scheduled wait, if any. */
void cancel_timer(KelmSrcKeyUnits *units) {
  if (!units->timer) return;
  gst_clock_id_unschedule(units->timer);
  gst_clock_id_unref(units->timer);
  units->timer = nullptr;
}

/* Called with `lock` held: the expected running time of the first frame at
 * the earliest waiting request's time, or NONE without one or without a
 * known cadence. */
GstClockTime predicted_frame(const KelmSrcKeyUnits *units) {
  if (!units->waiting->len || !units->period || !GST_CLOCK_TIME_IS_VALID(units->last_running))
    return GST_CLOCK_TIME_NONE;
  const GstClockTime wanted = g_array_index(units->waiting, KelmKeyUnitRequest, 0).running_time;
  const GstClockTime from = units->last_running + jitter(units);
  const guint64 frames = wanted > from ? (wanted - from + units->period - 1) / units->period : 1;
  return units->last_running + MAX(frames, guint64(1)) * units->period;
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

/* Called with `lock` held: TRUE when the camera makes the frame expected
 * at `frame` a key frame of its own. */
gboolean own_key_frame(const KelmSrcKeyUnits *units, GstClockTime frame) {
  const gint gop = g_atomic_int_get(&units->gop);
  if (gop <= 0) return FALSE;
  const guint64 ahead = (frame - units->last_running + units->period / 2) / units->period;
  return (guint64(g_atomic_int_get(&units->since_key)) + ahead) % guint64(gop) == 0;
}

void schedule(GstKELMSrc *self);

/* The clock's thread, half a frame before the frame predicted to be the
 * first at the earliest waiting request's time. */
gboolean on_timer(GstClock *, GstClockTime, GstClockID id, gpointer data) {
  GstKELMSrc *self = GST_KELM_SRC(data);
  KelmSrcKeyUnits *units = &self->priv->key_units;
  gboolean ask = FALSE;
  GstClockTime frame;
  {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&units->lock);
    if (units->timer != id) return TRUE; /* replaced or cancelled meanwhile */
    gst_clock_id_unref(units->timer);
    units->timer = nullptr;
    frame = units->timer_frame;
    KelmKeyUnitRequest due;
    if (take_due(units, frame + jitter(units), due, FALSE)) ask = add_due(units, due);
  }
  if (ask) {
    GST_DEBUG_OBJECT(self, "asking for the key frame expected at %" GST_TIME_FORMAT,
                     GST_TIME_ARGS(frame));
    /* Refused: the next key frame of the stream's own answers the request. */
    if (!gst_kelm_src_force_key_frame(self))
      GST_DEBUG_OBJECT(self, "key frame request refused by the library");
  }
  schedule(self);
  return TRUE;
}

/* Schedules (or moves) the wait that asks for the earliest waiting request,
 * half a frame before its predicted frame; a prediction that moved by less
 * than an eighth of a frame keeps the wait there is. */
void schedule(GstKELMSrc *self) {
  KelmSrcKeyUnits *units = &self->priv->key_units;
  g_autoptr(GstClock) clock = gst_element_get_clock(GST_ELEMENT(self));
  const GstClockTime base = gst_element_get_base_time(GST_ELEMENT(self));
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&units->lock);
  const GstClockTime frame = predicted_frame(units);
  if (units->timer && GST_CLOCK_TIME_IS_VALID(frame) &&
      GST_CLOCK_DIFF(units->timer_frame, frame) <= GstClockTimeDiff(units->period / 8) &&
      GST_CLOCK_DIFF(frame, units->timer_frame) <= GstClockTimeDiff(units->period / 8))
    return;
  cancel_timer(units);
  if (!clock || !GST_CLOCK_TIME_IS_VALID(frame)) return;
  /* Never before the time: whatever frame the library makes the key frame
   * is captured after the call. */
  const GstClockTime wanted = g_array_index(units->waiting, KelmKeyUnitRequest, 0).running_time;
  const GstClockTime ask_at =
      MAX(frame > units->period / 2 ? frame - units->period / 2 : 0, wanted);
  if (own_key_frame(units, frame)) return;
  units->timer = gst_clock_new_single_shot_id(clock, base + ask_at);
  units->timer_frame = frame;
  gst_object_ref(self);
  /* Given to the wait only when it is scheduled. */
  if (gst_clock_id_wait_async(units->timer, on_timer, self, gst_object_unref) != GST_CLOCK_OK) {
    gst_object_unref(self);
    gst_clock_id_unref(units->timer);
    units->timer = nullptr;
  }
}

} /* namespace */

void gst_kelm_src_key_units_init(KelmSrcKeyUnits *units) {
  g_mutex_init(&units->lock);
  units->waiting = g_array_new(FALSE, FALSE, sizeof(KelmKeyUnitRequest));
  units->answer_due = FALSE;
  units->pending = 0;
  units->last_running = GST_CLOCK_TIME_NONE;
  units->period = 0;
  units->since_key = 0;
  units->gop = 0;
  units->last_distance = 0;
  units->asked = FALSE;
  units->timer = nullptr;
}

void gst_kelm_src_key_units_clear(KelmSrcKeyUnits *units) {
  cancel_timer(units);
  g_array_unref(units->waiting);
  g_mutex_clear(&units->lock);
}

void gst_kelm_src_key_units_reset(KelmSrcKeyUnits *units) {
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&units->lock);
  cancel_timer(units);
  g_array_set_size(units->waiting, 0);
  units->answer_due = FALSE;
  units->last_running = GST_CLOCK_TIME_NONE;
  units->period = 0;
  g_atomic_int_set(&units->since_key, 0);
  g_atomic_int_set(&units->gop, 0);
  units->last_distance = 0;
  g_atomic_int_set(&units->asked, FALSE);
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
    gboolean fresh;
    {
      g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&units->lock);
      add_waiting(units, request);
      /* A cadence from frames long gone may have moved: the next frame
       * brings a fresh one. */
      fresh = GST_CLOCK_TIME_IS_VALID(units->last_running) && units->period &&
              units->last_running + 2 * units->period >= now;
    }
    if (fresh) schedule(self);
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
  const gboolean key = !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
  /* The camera's own key-frame distance: the same one twice in a row
   * between key frames nobody asked for. */
  if (key) {
    const gint distance = g_atomic_int_get(&units->since_key) + 1;
    if (g_atomic_int_exchange(&units->asked, FALSE)) {
      units->last_distance = 0;
    } else {
      if (distance == units->last_distance) g_atomic_int_set(&units->gop, distance);
      units->last_distance = distance;
    }
    g_atomic_int_set(&units->since_key, 0);
  } else {
    g_atomic_int_inc(&units->since_key);
  }
  if (!g_atomic_int_get(&units->pending)) return;

  const GstClockTime pts = GST_BUFFER_PTS(buffer);
  GstSegment segment;
  {
    ObjectLock lock(self);
    gst_segment_copy_into(&GST_BASE_SRC(self)->segment, &segment);
  }
  const GstClockTime running_time = gst_segment_to_running_time(&segment, GST_FORMAT_TIME, pts);
  if (!GST_CLOCK_TIME_IS_VALID(running_time)) return;
  const GstClockTime period = priv->stream_state.duration;

  gboolean answered = FALSE, ask = FALSE, waiting;
  KelmKeyUnitRequest answer = {GST_CLOCK_TIME_NONE, FALSE, 0};
  {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&units->lock);
    units->last_running = running_time;
    units->period = GST_CLOCK_TIME_IS_VALID(period) ? period : 0;
    if (key) {
      /* Whatever is due now, asked for or not, this key frame answers, when
       * it is not before the time asked for: the camera's own key frame
       * captured just before it may come after the library was asked. */
      if (units->answer_due && (!GST_CLOCK_TIME_IS_VALID(units->answer.running_time) ||
                                running_time >= units->answer.running_time)) {
        answer = units->answer;
        answered = TRUE;
        units->answer_due = FALSE;
      }
      answered = take_due(units, running_time, answer, answered);
    }
    /* Still waiting: a frame at the time that is no key frame (the wait
     * came too late), or a frame that came a little before the time (the
     * camera's own key frame, expected at it): the next frame is to be the
     * key frame, unless one was asked for already. */
    KelmKeyUnitRequest due;
    if (take_due(units, running_time + jitter(units), due, FALSE)) ask = add_due(units, due);
    waiting = units->waiting->len > 0;
  }

  if (ask) {
    GST_DEBUG_OBJECT(self, "key unit due after the frame at %" GST_TIME_FORMAT,
                     GST_TIME_ARGS(running_time));
    /* Refused: the next key frame of the stream's own answers the request. */
    if (!gst_kelm_src_force_key_frame(self))
      GST_DEBUG_OBJECT(self, "key frame request refused by the library");
  }
  if (waiting) schedule(self);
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
