/* Frame acquisition: waiting for a library buffer and taking it with its
 * frame, converting it, and assembling AV1 temporal units. */
#include <cerrno>
#include <utility>

#include "framewrap.h"

/* ---- Acquisition --------------------------------------------------------- */

/* Waits until the stream hands out a filled buffer and takes it with its
 * frame.  OK: both set, the caller owns *buffer.  FLUSHING: unlocked,
 * nothing posted.  ERROR: posted, nothing left to release. */
static GstFlowReturn get_kelm_buffer_and_frame(GstKELMSrc *self, KelmBuffer **buffer,
                                               KelmFrame **frame) {
  GstKELMSrcPrivate *priv = self->priv;
  for (;;) {
    if (gst_poll_wait(priv->wait.poll, GST_CLOCK_TIME_NONE) == -1) {
      const int wait_errno = errno;
      if (wait_errno == EAGAIN || wait_errno == EINTR) continue;
      if (wait_errno == EBUSY) {
        GST_DEBUG_OBJECT(self, "flushing");
        return GST_FLOW_FLUSHING;
      }
      KELM_ERROR_POST(self, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_READ, nullptr,
                      KELM_NO_DETAILS, "poll failed: %s", g_strerror(wait_errno));
      return GST_FLOW_ERROR;
    }

    g_autoptr(GError) error = nullptr;
    if (!*buffer) *buffer = kelm_stream_get_buffer(priv->running.stream, &error);
    if (*buffer) {
      *frame = kelm_buffer_get_frame(*buffer);
      if (*frame) return GST_FLOW_OK;
      /* Give it back: a buffer that is only released is lost to the pool. */
      give_back_kelm_buffer(priv, buffer);
      KELM_ERROR_POST(self, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_READ, KELM_ERROR_DEBUG, 0,
                      "error reading frame from kelm buffer: system error: %s",
                      g_strerror(errno));
      return GST_FLOW_ERROR;
    }

    const gint code = error ? error->code : 0;
    if (code == KELM_ERROR_NO_BUFFER) {
      GST_LOG_OBJECT(self, "woken without a buffer, waiting again");
      continue;
    }
    KELM_ERROR_POST(self, GST_RESOURCE_ERROR,
                    kelm_code_is_busy(code) ? GST_RESOURCE_ERROR_BUSY : GST_RESOURCE_ERROR_READ,
                    KELM_ERROR_DEBUG, code, "error reading buffer from kelm: %s",
                    error ? error->message : "unknown error");
    return GST_FLOW_ERROR;
  }
}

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
static GstFlowReturn assemble_temporal_unit(GstKELMSrc *self, GstBuffer **out,
                                            KelmBuffer *current, KelmFrame **frame) {
  while (!kelm_buffer_is_complete(current)) {
    const guint64 unit_time = kelm_frame_get_timestamp(*frame);
    for (;;) {
      GstBuffer *next = nullptr;
      KelmBuffer *next_buffer = nullptr;
      KelmFrame *next_frame = nullptr;
      const GstFlowReturn ret = acquire_frame_buffer(self, &next, &next_buffer, &next_frame);
      if (ret != GST_FLOW_OK) return ret;
      GST_LOG_OBJECT(self, "AV1 frame shown: %d", kelm_frame_shown(next_frame));

      if (kelm_frame_get_timestamp(next_frame) != unit_time) {
        GST_DEBUG_OBJECT(self, "temporal unit at %" G_GUINT64_FORMAT " us incomplete, dropped",
                         unit_time);
        gst_buffer_unref(*out);
        *out = next;
        *frame = next_frame;
        current = next_buffer;
        break;
      }
      const gboolean complete = kelm_buffer_is_complete(next_buffer);
      *out = gst_buffer_append(*out, next);
      *frame = next_frame;
      if (complete) return GST_FLOW_OK;
    }
  }
  return GST_FLOW_OK;
}

GstFlowReturn gst_kelm_src_acquire(GstKELMSrc *self, GstBuffer **out, KelmFrame **frame) {
  KelmBuffer *current = nullptr;
  GstFlowReturn ret = acquire_frame_buffer(self, out, &current, frame);
  if (ret != GST_FLOW_OK) return ret;
  if (self->priv->running.format == KELM_FORMAT_AV1) {
    GST_LOG_OBJECT(self, "AV1 frame shown: %d", kelm_frame_shown(*frame));
    ret = assemble_temporal_unit(self, out, current, frame);
  }
  return ret;
}
