/* Frame acquisition: waiting for a library buffer and taking it with its
 * frame, converting it, assembling AV1 temporal units, and copying frames
 * out of the camera's buffers when downstream holds too many of them. */
#include <cerrno>
#include <utility>

#include "framewrap.h"

namespace {

/* Wake-ups in a row without a buffer before the wait backs off, the first
 * pause and the longest one (the pause doubles with every further one), and
 * how long such a run lasts before it is reported. */
constexpr guint kSpuriousRun = 8;
constexpr GstClockTime kFirstPause = GST_MSECOND;
constexpr guint kMaxDoublings = 6; /* 64 ms */
constexpr gint64 kSpuriousReportUs = G_USEC_PER_SEC;
/* While buffers are held downstream, or once the library refused one
 * back, buffers may be lost while the wait has nothing to wake it: it
 * looks at them again this often. */
constexpr GstClockTime kRefusalCheck = 100 * GST_MSECOND;

} /* namespace */

/* ---- The stream's buffers in the element's hands ------------------------- */

/* Starts counting the stream's buffers with its first frame: the camera's
 * buffers per stream come from the stream information ("buffer_count")
 * where the library reports it, else from "buffer-count". */
static void begin_loans(GstKELMSrc *self) {
  KelmSrcStreamState &state = self->priv->stream_state;
  state.loans = frame_loans_new(self->priv->running.stream);
  state.depth = state.info ? kelm_map_get_uint32(state.info, "buffer_count", 0) : 0;
  const gboolean reported = state.depth > 0;
  if (!reported) {
    ObjectLock lock(self);
    state.depth = self->priv->props.buffer_count;
  }
  GST_DEBUG_OBJECT(self, "the camera has %u buffers for this stream (%s)", state.depth,
                   reported ? "reported by the library" : "from \"buffer-count\"");
}

/* Reports give-backs the library refused since the last call: a warning
 * with the library's code at the first, an error (FALSE) once so few
 * buffers are left to the stream that the next loss would leave none. */
static gboolean check_give_backs(GstKELMSrc *self) {
  KelmSrcStreamState &state = self->priv->stream_state;
  const gint refused = g_atomic_int_get(&state.loans->refused);
  if (refused == state.refusals_seen) return TRUE;
  g_autofree gchar *message = nullptr;
  const gint code = frame_loans_refusal(state.loans, &message);
  if (state.refusals_seen == 0)
    kelm_src_post_message(self, KELM_SITE, GST_MESSAGE_WARNING, GST_RESOURCE_ERROR,
                          GST_RESOURCE_ERROR_FAILED, code, KELM_ERROR_DEBUG,
                          "kelm refused a buffer back: %s", message);
  state.refusals_seen = refused;
  GST_WARNING_OBJECT(self, "%d of %u camera buffers lost to refused give-backs", refused,
                     state.depth);
  if (gint(state.depth) - refused > 1) return TRUE;
  kelm_src_post_message(self, KELM_SITE, GST_MESSAGE_ERROR, GST_RESOURCE_ERROR,
                        GST_RESOURCE_ERROR_FAILED, code, KELM_ERROR_DEBUG,
                        "kelm refused %d of %u buffers back: %s", refused, state.depth, message);
  return FALSE;
}

void gst_kelm_src_copy_on_pressure(GstKELMSrc *self, GstBuffer **buffer) {
  KelmSrcStreamState &state = self->priv->stream_state;
  if (!frame_loans_under_pressure(state.loans, state.depth)) return;
  const gint held = g_atomic_int_get(&state.loans->held);
  copy_out_of_camera(self, buffer);
  GST_DEBUG_OBJECT(self, "copied frame %u out of the camera: %d of its %u buffers were held",
                   ++state.copied, held, state.depth);
}

/* ---- Waiting ------------------------------------------------------------- */

/* Waits for up to `pause` with the stream's descriptor left out, so that a
 * descriptor that stays readable cannot cut it short; unlock still does. */
static GstFlowReturn pause_wait(GstKELMSrcPrivate *priv, GstClockTime pause) {
  gst_poll_fd_ctl_read(priv->wait.poll, &priv->wait.fd, FALSE);
  const gint result = gst_poll_wait(priv->wait.poll, pause);
  const int wait_errno = errno;
  gst_poll_fd_ctl_read(priv->wait.poll, &priv->wait.fd, TRUE);
  return result == -1 && wait_errno == EBUSY ? GST_FLOW_FLUSHING : GST_FLOW_OK;
}

/* A wake-up that brought no buffer.  The first few of a run wait again at
 * once; after that each one pauses, longer and longer, so that a descriptor
 * that stays readable does not spin the thread; a run of a second is
 * reported once. */
static GstFlowReturn note_spurious_wakeup(GstKELMSrc *self) {
  KelmSrcStreamState &state = self->priv->stream_state;
  const gint64 now = g_get_monotonic_time();
  if (state.spurious_run++ == 0) state.spurious_since = now;
  if (!state.spurious_reported && now - state.spurious_since >= kSpuriousReportUs) {
    state.spurious_reported = TRUE;
    g_autofree gchar *debug =
        g_strdup_printf("%u wake-ups in %" G_GINT64_FORMAT " ms", state.spurious_run,
                        (now - state.spurious_since) / 1000);
    kelm_src_post_message(self, KELM_SITE, GST_MESSAGE_WARNING, GST_RESOURCE_ERROR,
                          GST_RESOURCE_ERROR_READ, KELM_ERROR_NO_BUFFER, debug,
                          "the kelm stream keeps waking up without a buffer");
  }
  if (state.spurious_run < kSpuriousRun) {
    GST_LOG_OBJECT(self, "woken without a buffer, waiting again");
    return GST_FLOW_OK;
  }
  const guint doublings = MIN(state.spurious_run - kSpuriousRun, kMaxDoublings);
  GST_DEBUG_OBJECT(self, "%u wake-ups without a buffer: pausing", state.spurious_run);
  return pause_wait(self->priv, kFirstPause << doublings);
}

/* Takes the next filled buffer with its frame, waiting only when the
 * library has none ready ("no buffer"): a frame that is already there costs
 * no wait.  A flushing element never asks the library.  OK: both set, the
 * caller owns *buffer.  FLUSHING: unlocked, nothing posted.  ERROR: posted,
 * nothing left to release. */
static GstFlowReturn get_kelm_buffer_and_frame(GstKELMSrc *self, KelmBuffer **buffer,
                                               KelmFrame **frame) {
  GstKELMSrcPrivate *priv = self->priv;
  KelmSrcStreamState &state = priv->stream_state;
  gboolean woken = FALSE; /* the wait ended with the descriptor readable */
  gst_kelm_src_stall_begin(self);
  for (;;) {
    if (!check_give_backs(self)) return GST_FLOW_ERROR;
    if (g_atomic_int_get(&priv->wait.flushing)) {
      GST_DEBUG_OBJECT(self, "flushing");
      return GST_FLOW_FLUSHING;
    }

    g_autoptr(GError) error = nullptr;
    *buffer = kelm_stream_get_buffer(priv->running.stream, &error);
    if (*buffer) {
      state.frame_awaited = woken;
      gst_kelm_src_stall_frame(self);
      state.spurious_run = 0;
      state.spurious_reported = FALSE;
      *frame = kelm_buffer_get_frame(*buffer);
      if (*frame) return GST_FLOW_OK;
      /* Give it back: a buffer that is only released is lost to the pool. */
      give_back_kelm_buffer(priv, buffer);
      kelm_src_post_message(self, KELM_SITE, GST_MESSAGE_ERROR, GST_RESOURCE_ERROR,
                            GST_RESOURCE_ERROR_READ, 0, KELM_ERROR_DEBUG,
                            "error reading frame from kelm buffer: system error: %s",
                            g_strerror(errno));
      return GST_FLOW_ERROR;
    }
    const gint code = error ? error->code : 0;
    if (code != KELM_ERROR_NO_BUFFER) {
      kelm_src_post_message(
          self, KELM_SITE, GST_MESSAGE_ERROR, GST_RESOURCE_ERROR,
          kelm_code_is_busy(code) ? GST_RESOURCE_ERROR_BUSY : GST_RESOURCE_ERROR_READ, code,
          KELM_ERROR_DEBUG, "error reading buffer from kelm: %s",
          error ? error->message : "unknown error");
      return GST_FLOW_ERROR;
    }
    if (woken) {
      const GstFlowReturn ret = note_spurious_wakeup(self);
      if (ret != GST_FLOW_OK) return ret;
    }

    /* Nothing ready: wait for the descriptor; an interrupted wait resumes
     * without asking the library again.  A buffer released downstream
     * while this thread waits may be refused back, and nothing would wake
     * the wait to report it: while any is held, or once one was refused,
     * the wait looks at the give-backs again now and then.  A refusal
     * counts before its buffer stops being held, so one that came just
     * before the wait is seen here. */
    woken = FALSE;
    const gboolean held = g_atomic_int_get(&state.loans->held) > 0;
    if (g_atomic_int_get(&state.loans->refused) != state.refusals_seen) continue;
    const GstClockTime timeout = gst_kelm_src_stall_wait(
        self, held || state.refusals_seen ? kRefusalCheck : GST_CLOCK_TIME_NONE);
    gint ready;
    int wait_errno = 0;
    do {
      ready = gst_poll_wait(priv->wait.poll, timeout);
      wait_errno = ready == -1 ? errno : 0;
    } while (wait_errno == EAGAIN || wait_errno == EINTR);
    if (ready == 0) continue; /* the refusals' check is due */
    if (ready == -1) {
      if (wait_errno == EBUSY) {
        GST_DEBUG_OBJECT(self, "flushing");
        return GST_FLOW_FLUSHING;
      }
      kelm_src_post_message(self, KELM_SITE, GST_MESSAGE_ERROR, GST_RESOURCE_ERROR,
                            GST_RESOURCE_ERROR_READ, KELM_NO_DETAILS, nullptr, "poll failed: %s",
                            g_strerror(wait_errno));
      return GST_FLOW_ERROR;
    }
    /* A descriptor that failed or hung up stays "ready" for good. */
    if (gst_poll_fd_has_error(priv->wait.poll, &priv->wait.fd)) {
      kelm_src_post_message(self, KELM_SITE, GST_MESSAGE_ERROR, GST_RESOURCE_ERROR,
                            GST_RESOURCE_ERROR_READ, KELM_NO_DETAILS, nullptr,
                            "the kelm stream's descriptor failed");
      return GST_FLOW_ERROR;
    }
    if (gst_poll_fd_has_closed(priv->wait.poll, &priv->wait.fd)) {
      kelm_src_post_message(self, KELM_SITE, GST_MESSAGE_ERROR, GST_RESOURCE_ERROR,
                            GST_RESOURCE_ERROR_READ, KELM_NO_DETAILS, nullptr,
                            "the kelm stream's descriptor was hung up");
      return GST_FLOW_ERROR;
    }
    woken = TRUE;
  }
}

/* ---- Acquisition --------------------------------------------------------- */

/* Waits for one buffer and converts it; the library buffer is the
 * conversion's whatever the result.  On OK, *library_buffer and *frame stay
 * valid while *out is held. */
static GstFlowReturn acquire_frame_buffer(GstKELMSrc *self, GstBuffer **out,
                                          KelmBuffer **library_buffer, KelmFrame **frame) {
  KelmBuffer *buffer = nullptr;
  *frame = nullptr;
  const GstFlowReturn ret = get_kelm_buffer_and_frame(self, &buffer, frame);
  if (ret != GST_FLOW_OK) return ret;
  *library_buffer = buffer;
  *out = create_gst_buffer_from_kelm_frame(self, std::exchange(buffer, nullptr), *frame,
                                           kelm_frame_get_frame_type(*frame));
  return *out ? GST_FLOW_OK : GST_FLOW_ERROR;
}

/* ---- AV1 temporal units -------------------------------------------------- */

/* Appends the further frames of the temporal unit that *out (converted from
 * current) begins, until the library marks the unit complete.  A unit cut
 * short by a frame of another capture time is dropped and that frame begins
 * the next one.  On failure the caller drops *out. */
static GstFlowReturn assemble_temporal_unit(GstKELMSrc *self, GstBuffer **out, KelmBuffer *current,
                                            KelmFrame **frame) {
  gboolean complete = kelm_buffer_is_complete(current);
  guint64 unit_time = kelm_frame_get_timestamp(*frame);
  while (!complete) {
    /* The unit's first frames may hold what the camera needs for the next
     * one: copied then, and given back (current and *frame with them). */
    gst_kelm_src_copy_on_pressure(self, out);
    GstBuffer *next = nullptr;
    KelmBuffer *next_buffer = nullptr;
    KelmFrame *next_frame = nullptr;
    const GstFlowReturn ret = acquire_frame_buffer(self, &next, &next_buffer, &next_frame);
    if (ret != GST_FLOW_OK) return ret;
    GST_LOG_OBJECT(self, "AV1 frame shown: %d", kelm_frame_shown(next_frame));
    complete = kelm_buffer_is_complete(next_buffer);
    *frame = next_frame;

    const guint64 time = kelm_frame_get_timestamp(next_frame);
    if (time != unit_time) {
      GST_DEBUG_OBJECT(self, "temporal unit at %" G_GUINT64_FORMAT " us incomplete, dropped",
                       unit_time);
      gst_buffer_unref(*out);
      *out = next;
      unit_time = time;
      continue;
    }
    *out = gst_buffer_append(*out, next);
  }
  return GST_FLOW_OK;
}

GstFlowReturn gst_kelm_src_acquire(GstKELMSrc *self, GstBuffer **out, KelmFrame **frame) {
  if (!self->priv->stream_state.loans) begin_loans(self);
  KelmBuffer *current = nullptr;
  GstFlowReturn ret = acquire_frame_buffer(self, out, &current, frame);
  if (ret != GST_FLOW_OK) return ret;
  if (self->priv->running.format == KELM_FORMAT_AV1) {
    GST_LOG_OBJECT(self, "AV1 frame shown: %d", kelm_frame_shown(*frame));
    ret = assemble_temporal_unit(self, out, current, frame);
  }
  return ret;
}
