/* Output timing: the PTS of each frame, the element's own segment in
 * monolith mode, DISCONT and the count of lost frames, and the latency the
 * element answers.
 *
 * Capture times are CLOCK_MONOTONIC.  The running time of a capture is
 * (capture + offset) - base time, where offset is the element clock's time
 * minus CLOCK_MONOTONIC's, read together (exactly 0 for the system clock on
 * its default monotonic time base), so a realtime or network pipeline clock
 * gives the same running times as the default one.
 *
 * A frame is never pushed with a running time already passed: frames
 * captured before the last change to PLAYING (those that waited in the
 * camera during a pause, or before the first PLAYING) are dropped, and so
 * are the delta frames after them up to the next key frame, which the
 * element asks for at once. */
#include <time.h>

#include <cmath>

#include "gstkelmsrc-private.h"

namespace {

/* Whose segment downstream has. */
enum KelmSrcSegment {
  SEGMENT_BASE_SRC = 0, /* GstBaseSrc's own: start 0, time 0 */
  SEGMENT_MONOLITH,     /* ours, mapping capture times to running time */
  SEGMENT_DEFAULT,      /* ours again as GstBaseSrc's, after monolith mode */
};

/* A gap of more than 1.5 frame periods between captures means lost frames. */
constexpr double kGapPeriods = 1.5;

GstClockTime monotonic_now() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return GST_TIMESPEC_TO_TIME(now);
}

/* What the last buffer's pipeline clock is: its time base is read when the
 * clock is first seen and again after its "clock-type" changed, not for
 * every buffer. */
void on_clock_type_changed(GObject *, GParamSpec *, gpointer changed) {
  g_atomic_int_set(static_cast<gint *>(changed), TRUE);
}

bool system_clock_type_is_monotonic(GstClock *clock) {
  GstClockType type = GST_CLOCK_TYPE_REALTIME;
  g_object_get(clock, "clock-type", &type, nullptr);
  return type == GST_CLOCK_TYPE_MONOTONIC;
}

/* Takes `clock` (a new reference, or NULL) as the clock of the buffers. */
void use_clock(KelmSrcStreamState &state, GstClock *clock) {
  gst_kelm_src_forget_clock(&state);
  state.clock = clock;
  if (!clock || G_OBJECT_TYPE(clock) != GST_TYPE_SYSTEM_CLOCK) return;
  g_atomic_int_set(&state.clock_type_changed, FALSE);
  state.clock_type_handler = g_signal_connect(
      clock, "notify::clock-type", G_CALLBACK(on_clock_type_changed), &state.clock_type_changed);
  state.clock_type_monotonic = system_clock_type_is_monotonic(clock);
}

/* The system clock on the monotonic time base, uncalibrated: its time is
 * CLOCK_MONOTONIC's.  `clock` is the state's. */
bool clock_is_monotonic(KelmSrcStreamState &state, GstClock *clock) {
  if (!state.clock_type_handler) return false; /* not a system clock */
  if (g_atomic_int_compare_and_exchange(&state.clock_type_changed, TRUE, FALSE))
    state.clock_type_monotonic = system_clock_type_is_monotonic(clock);
  if (!state.clock_type_monotonic) return false;
  GstClockTime internal, external, num, denom;
  gst_clock_get_calibration(clock, &internal, &external, &num, &denom);
  return internal == external && num == denom;
}

/* The clock's time minus CLOCK_MONOTONIC's; FALSE when the clock has no
 * time. */
bool clock_offset(KelmSrcStreamState &state, GstClock *clock, gint64 *offset) {
  if (clock_is_monotonic(state, clock)) {
    *offset = 0;
    return true;
  }
  const GstClockTime before = monotonic_now();
  const GstClockTime now = gst_clock_get_time(clock);
  const GstClockTime after = monotonic_now();
  if (!GST_CLOCK_TIME_IS_VALID(now)) return false;
  *offset = gint64(now) - gint64(before + (after - before) / 2);
  return true;
}

bool is_video_codec(gint format) {
  return format == KELM_FORMAT_H264 || format == KELM_FORMAT_H265 || format == KELM_FORMAT_AV1;
}

/* Hands a TIME segment to GstBaseSrc, which sends it ahead of the next
 * buffer.  stop is kept from the current segment. */
void push_segment(GstKELMSrc *self, GstClockTime start, GstClockTime base, GstClockTime time) {
  GstSegment segment;
  gst_segment_init(&segment, GST_FORMAT_TIME);
  segment.start = start;
  segment.base = base;
  segment.time = time;
  {
    ObjectLock lock(self);
    segment.stop = GST_BASE_SRC(self)->segment.stop;
  }
  GST_DEBUG_OBJECT(self, "new segment: start %" GST_TIME_FORMAT " base %" GST_TIME_FORMAT,
                   GST_TIME_ARGS(start), GST_TIME_ARGS(base));
  gst_base_src_new_segment(GST_BASE_SRC(self), &segment);
}

/* Default mode: PTS = running time of the capture; NONE without a clock.
 * A capture time ahead of now counts as now, and a running time before 0
 * (a frame captured after the change to PLAYING but before the base time, as
 * with a pipeline delay) as 0. */
bool default_timestamp(GstKELMSrc *self, GstClock *clock, GstClockTime base_time,
                       GstClockTime capture, GstClockTime *pts, GstClockTime *running) {
  KelmSrcStreamState &state = self->priv->stream_state;
  if (state.segment == SEGMENT_MONOLITH) {
    /* Back to running times from 0: position goes on as it did. */
    push_segment(self, 0, 0, 0);
    state.segment = SEGMENT_DEFAULT;
  }
  *pts = *running = GST_CLOCK_TIME_NONE;
  gint64 offset;
  if (!clock || !clock_offset(state, clock, &offset)) return true;
  const gint64 value = gint64(MIN(capture, monotonic_now())) + offset - gint64(base_time);
  if (value < 0)
    GST_DEBUG_OBJECT(self, "captured %" GST_STIME_FORMAT " before running time 0",
                     GST_STIME_ARGS(-value));
  *pts = *running = value > 0 ? GstClockTime(value) : 0;
  return true;
}

/* Monolith mode: PTS = capture time, with a segment of our own that maps it
 * to running time = capture time - base time (in the clock's terms) and
 * position = running time.  A new segment whenever the base time changes
 * (a pause).  Without a clock running time starts at the first buffer.
 * FALSE for a capture before running time 0, which no segment can map. */
bool monolith_timestamp(GstKELMSrc *self, GstClock *clock, GstClockTime base_time,
                        GstClockTime capture, GstClockTime *pts, GstClockTime *running) {
  KelmSrcStreamState &state = self->priv->stream_state;
  *pts = capture;
  gint64 offset = 0;
  if (clock && !clock_offset(state, clock, &offset)) clock = nullptr;
  if (state.segment != SEGMENT_MONOLITH || (clock && base_time != state.segment_base_time)) {
    /* Running time 0 as a capture time. */
    const gint64 zero = clock ? gint64(base_time) - offset : gint64(capture);
    const GstClockTime start = zero > 0 ? GstClockTime(zero) : 0;
    const GstClockTime shift = zero < 0 ? GstClockTime(-zero) : 0;
    push_segment(self, start, shift, shift);
    state.segment = SEGMENT_MONOLITH;
    state.segment_base_time = base_time;
    state.monolith_zero = zero;
  }
  const gint64 value = gint64(capture) - state.monolith_zero;
  *running = value >= 0 ? GstClockTime(value) : GST_CLOCK_TIME_NONE;
  return value >= 0;
}

/* The frames the camera lost in a gap of captures while playing: a QoS
 * message, as live sources post for data they could not deliver. */
void post_lost_frames(GstKELMSrc *self, guint64 lost, GstClockTime first_lost_running,
                      GstClockTime first_lost_pts) {
  KelmSrcStreamState &state = self->priv->stream_state;
  state.lost += lost;
  GST_WARNING_OBJECT(self,
                     "the camera dropped %" G_GUINT64_FORMAT " frames (%" G_GUINT64_FORMAT
                     " in all, %" G_GUINT64_FORMAT " pushed)",
                     lost, state.lost, state.pushed);
  GstMessage *qos = gst_message_new_qos(GST_OBJECT(self), TRUE, first_lost_running,
                                        first_lost_running, first_lost_pts, lost * state.period);
  gst_message_set_qos_stats(qos, GST_FORMAT_BUFFERS, state.pushed, state.lost);
  gst_element_post_message(GST_ELEMENT(self), qos);
}

/* Counts a frame dropped here; coded frames after it need a key frame. */
void drop_frame(GstKELMSrc *self, const char *why) {
  KelmSrcStreamState &state = self->priv->stream_state;
  state.dropped_here++;
  GST_DEBUG_OBJECT(self, "frame dropped: %s", why);
  if (is_video_codec(self->priv->running.format) && !state.need_key) {
    state.need_key = TRUE;
    if (!gst_kelm_src_force_key_frame(self))
      GST_INFO_OBJECT(self, "no key frame request: waiting for the next key frame");
  }
}

/* The frames the camera lost since the last frame taken while playing: a gap
 * of more than 1.5 frame periods between their captures.  Frames captured
 * before the change to PLAYING never count (the camera drops what it cannot
 * keep during a pause), nor a gap across a change of stream. */
guint64 frames_lost_before(KelmSrcStreamState &state, GstClockTime capture,
                           GstClockTime playing_since, GstClockTime *gap_out) {
  const bool same_run = GST_CLOCK_TIME_IS_VALID(state.seen_capture) &&
                        state.seen_playing == playing_since && capture > state.seen_capture;
  const GstClockTime gap = *gap_out = same_run ? capture - state.seen_capture : 0;
  state.seen_capture = capture;
  state.seen_playing = playing_since;
  if (state.period == 0 || double(gap) <= kGapPeriods * double(state.period)) return 0;
  const guint64 periods = guint64(std::llround(double(gap) / double(state.period)));
  return periods > 1 ? periods - 1 : 1;
}

} /* namespace */

gboolean gst_kelm_src_stamp(GstKELMSrc *self, GstBuffer *out, GstClockTime capture) {
  GstKELMSrcPrivate *priv = self->priv;
  KelmSrcStreamState &state = priv->stream_state;
  const gboolean delta = GST_BUFFER_FLAG_IS_SET(out, GST_BUFFER_FLAG_DELTA_UNIT);
  const GstClockTime playing_since = __atomic_load_n(&priv->timing.playing_since, __ATOMIC_ACQUIRE);
  if (state.key_due && !g_atomic_int_get(&priv->timing.pausing)) {
    state.key_due = FALSE;
    if (!gst_kelm_src_force_key_frame(self))
      GST_INFO_OBJECT(self, "no key frame request: waiting for the next key frame");
  }
  if (GST_CLOCK_TIME_IS_VALID(playing_since) && capture < playing_since) {
    drop_frame(self, "captured before the last change to PLAYING");
    return FALSE;
  }
  GstClockTime gap;
  const guint64 lost = frames_lost_before(state, capture, playing_since, &gap);

  /* The mode, the clock and the base time, read together. */
  gboolean monolith;
  GstClock *clock;
  GstClockTime base_time;
  GstClock *new_clock = nullptr;
  {
    ObjectLock lock(self);
    monolith = priv->props.monolith_timestamp_mode;
    clock = GST_ELEMENT_CLOCK(self);
    base_time = GST_ELEMENT_CAST(self)->base_time;
    if (clock != state.clock && clock) new_clock = GST_CLOCK(gst_object_ref(clock));
  }
  /* The state holds a reference to the clock it keeps. */
  if (clock != state.clock) use_clock(state, new_clock);
  GstClockTime pts, running;
  const gboolean mapped = monolith
                              ? monolith_timestamp(self, clock, base_time, capture, &pts, &running)
                              : default_timestamp(self, clock, base_time, capture, &pts, &running);

  /* Frames the camera lost: the gap is DISCONT.  The camera skips a frame
   * before encoding it (it encodes only frames it has room for), so the
   * frames after the gap refer to frames it delivered: they go on. */
  if (lost > 0) {
    const auto first_lost = [&](GstClockTime t) {
      return GST_CLOCK_TIME_IS_VALID(t) && t + state.period >= gap ? t + state.period - gap
                                                                   : GST_CLOCK_TIME_NONE;
    };
    post_lost_frames(self, lost, first_lost(running), first_lost(pts));
  }
  if (!mapped) {
    drop_frame(self, "captured before running time 0");
    return FALSE;
  }
  if (state.need_key) {
    if (delta) {
      drop_frame(self, "delta frame after a dropped frame");
      return FALSE;
    }
    state.need_key = FALSE;
  }

  /* Each buffer begins where the one before ends.  A frame captured before
   * that while the stream runs (a capture the camera made late) is stamped
   * there, and its own duration shortened by as much, down to a quarter of
   * a frame period, so that the frames after it soon keep their own times
   * again.  The first frames after a pause (frames the camera gave while
   * the pipeline was pausing ran past the running time at which it paused,
   * which the frames after it take again) and the first frame of a new
   * stream are dropped instead when they would have to move by more than
   * that: frames closer than a frame period apart are what file readers
   * that assume a constant rate stumble on. */
  /* A frame period in the library's whole microseconds: frames it stamps a
   * period apart do not overlap. */
  GstClockTime duration = GST_CLOCK_TIME_IS_VALID(state.duration)
                              ? state.duration / GST_USECOND * GST_USECOND
                              : GST_CLOCK_TIME_NONE;
  const gboolean periodic = GST_CLOCK_TIME_IS_VALID(duration) && duration > 0;
  const GstClockTime min_step = periodic ? MAX(duration / 4, 1) : GST_MSECOND;
  if (GST_CLOCK_TIME_IS_VALID(running) && GST_CLOCK_TIME_IS_VALID(state.last_end) &&
      running < state.last_end) {
    const GstClockTime shift = state.last_end - running;
    GST_LOG_OBJECT(self, "captured %" GST_TIME_FORMAT " before the last buffer ends",
                   GST_TIME_ARGS(shift));
    const gboolean resumed = state.last_playing != playing_since;
    const gboolean new_stream = !GST_CLOCK_TIME_IS_VALID(state.last_capture);
    if ((resumed || new_stream) && shift > min_step) {
      drop_frame(self, resumed ? "captured too soon after the last buffer before the pause"
                               : "captured too soon after the last buffer of the stream before");
      return FALSE;
    }
    pts += shift;
    running += shift;
    if (periodic) duration = duration > shift + min_step ? duration - shift : min_step;
  }
  GST_BUFFER_PTS(out) = pts;
  GST_BUFFER_DTS(out) = pts; /* the camera codes no B-frames */
  GST_BUFFER_DURATION(out) = duration;

  /* A gap: frames lost (by the camera or here), or a pause. */
  gboolean discont = state.dropped_here > 0 || lost > 0;
  if (GST_CLOCK_TIME_IS_VALID(state.last_capture) && state.period > 0 &&
      capture > state.last_capture &&
      double(capture - state.last_capture) > kGapPeriods * double(state.period))
    discont = TRUE;
  if (state.dropped_here > 0)
    GST_INFO_OBJECT(self, "%u frames dropped before this one", state.dropped_here);
  if (discont) GST_BUFFER_FLAG_SET(out, GST_BUFFER_FLAG_DISCONT);

  state.dropped_here = 0;
  state.last_capture = capture;
  state.last_playing = playing_since;
  if (GST_CLOCK_TIME_IS_VALID(running)) state.last_end = running + (periodic ? duration : min_step);
  state.pushed++;
  return TRUE;
}

gboolean gst_kelm_src_paused_meanwhile(GstKELMSrc *self, GstClockTime last_end) {
  KelmSrcStreamState &state = self->priv->stream_state;
  if (!g_atomic_int_get(&self->priv->timing.pausing)) return FALSE;
  /* Coded frames after it need a key frame, asked for once the pause ends:
   * the frames until then are dropped too. */
  state.dropped_here++;
  GST_DEBUG_OBJECT(self, "frame dropped: made while the pipeline pauses");
  if (is_video_codec(self->priv->running.format)) state.need_key = state.key_due = TRUE;
  state.last_end = last_end;
  state.pushed--;
  return TRUE;
}

void gst_kelm_src_forget_clock(KelmSrcStreamState *state) {
  if (!state->clock) return;
  if (state->clock_type_handler)
    g_signal_handler_disconnect(state->clock, state->clock_type_handler);
  state->clock_type_handler = 0;
  gst_clear_object(&state->clock);
}

/* ---- Latency ------------------------------------------------------------- */

namespace {

/* What a buffer may take beyond the longest capture-to-push delay measured
 * so far: a quarter of it, and at least 2 ms, rounded up to a millisecond;
 * it covers the frames' differences (a key frame takes longer to encode
 * than the others) and what the elements up to the sink spend. */
GstClockTime latency_for_delay(GstClockTime delay) {
  const GstClockTime margin = MAX(delay / 4, 2 * GST_MSECOND);
  return (delay + margin + GST_MSECOND - 1) / GST_MSECOND * GST_MSECOND;
}

/* How long the camera keeps frames ready for the element: its buffer
 * count in frame periods; NONE when it does not tell. */
GstClockTime camera_buffering(KelmSrcStreamState &state) {
  const guint32 buffers = state.info ? kelm_map_get_uint32(state.info, "buffer_count", 0) : 0;
  return buffers > 0 && state.period > 0 ? buffers * state.period : GST_CLOCK_TIME_NONE;
}

/* Sets the latency answer for frames that took up to `delay` (NONE: none
 * measured yet): the minimum covers it, and a frame may wait as long again
 * as the camera keeps frames ready.  Posts a latency message when the
 * pipeline was given another answer before, so that the application
 * redistributes it.  (A pipeline that has not asked yet does when its
 * sinks get their first buffer.) */
void set_latency(GstKELMSrc *self, GstClockTime delay) {
  GstKELMSrcPrivate *priv = self->priv;
  const GstClockTime min = GST_CLOCK_TIME_IS_VALID(delay) ? latency_for_delay(delay) : 0;
  const GstClockTime buffering = camera_buffering(priv->stream_state);
  const GstClockTime max = GST_CLOCK_TIME_IS_VALID(buffering) ? min + buffering : buffering;
  bool changed;
  {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&priv->timing.lock);
    if (priv->timing.min == min && priv->timing.max == max) return;
    priv->timing.min = min;
    priv->timing.max = max;
    changed = GST_CLOCK_TIME_IS_VALID(priv->timing.answered_min) &&
              (priv->timing.answered_min != min || priv->timing.answered_max != max);
  }
  GST_INFO_OBJECT(self, "latency min %" GST_TIME_FORMAT " max %" GST_TIME_FORMAT,
                  GST_TIME_ARGS(min), GST_TIME_ARGS(max));
  if (changed)
    gst_element_post_message(GST_ELEMENT(self), gst_message_new_latency(GST_OBJECT(self)));
}

} /* namespace */

/* The minimum is what the frames really take from their capture to their
 * push, as measured here on the frames the element waited for, with a
 * margin; it grows when a frame takes longer (gst_kelm_src_note_delay).
 * The camera keeps capturing only while it has a free buffer: a frame may
 * wait its buffer count of frame periods more before frames are lost. */
void gst_kelm_src_update_latency(GstKELMSrc *self, GstCaps *caps) {
  GstKELMSrcPrivate *priv = self->priv;
  KelmSrcStreamState &state = priv->stream_state;
  if (!caps || caps == state.timing_caps) return;
  gst_caps_replace(&state.timing_caps, caps);

  gint num = 0, den = 1;
  const GstStructure *s = gst_caps_get_structure(caps, 0);
  if (!gst_structure_get_fraction(s, "framerate", &num, &den) || num <= 0 || den <= 0) {
    const gdouble rate = kelm_map_get_double(state.info, "framerate", 0.0);
    if (rate > 0.0) gst_util_double_to_fraction(rate, &num, &den);
  }
  state.period = num > 0 ? gst_util_uint64_scale_int(GST_SECOND, den, num) : 0;
  set_latency(self, state.delay_max);
}

void gst_kelm_src_note_delay(GstKELMSrc *self, GstClockTime capture) {
  GstKELMSrcPrivate *priv = self->priv;
  KelmSrcStreamState &state = priv->stream_state;
  /* A frame that was ready before the element asked for it waited for the
   * element (downstream held it up): that wait is not the camera's. */
  if (!state.frame_awaited) return;
  const GstClockTime now = monotonic_now();
  const GstClockTime delay = now > capture ? now - capture : 0;
  if (GST_CLOCK_TIME_IS_VALID(state.delay_max) && delay <= state.delay_max) return;
  state.delay_max = delay;
  GST_DEBUG_OBJECT(self, "a frame took %" GST_TIME_FORMAT " from its capture to its push",
                   GST_TIME_ARGS(delay));
  set_latency(self, delay);
}

void gst_kelm_src_answer_latency(GstKELMSrc *self, GstQuery *query) {
  GstKELMSrcPrivate *priv = self->priv;
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&priv->timing.lock);
  priv->timing.answered_min = priv->timing.min;
  priv->timing.answered_max = priv->timing.max;
  gst_query_set_latency(query, TRUE, priv->timing.min, priv->timing.max);
}

void gst_kelm_src_timing_reset(GstKELMSrc *self) {
  GstKELMSrcPrivate *priv = self->priv;
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&priv->timing.lock);
  priv->timing.min = 0;
  priv->timing.max = GST_CLOCK_TIME_NONE;
}

GstStateChangeReturn gst_kelm_src_change_state(GstElement *element, GstStateChange transition) {
  GstKELMSrcPrivate *priv = GST_KELM_SRC(element)->priv;
  /* Before GstBaseSrc lets create run: every frame it takes from now on is
   * judged against this moment. */
  if (transition == GST_STATE_CHANGE_PAUSED_TO_PLAYING) {
    __atomic_store_n(&priv->timing.playing_since, monotonic_now(), __ATOMIC_RELEASE);
    g_atomic_int_set(&priv->timing.pausing, FALSE);
  } else if (transition == GST_STATE_CHANGE_PLAYING_TO_PAUSED) {
    g_atomic_int_set(&priv->timing.pausing, TRUE);
  }
  return GST_ELEMENT_CLASS(parent_class)->change_state(element, transition);
}
