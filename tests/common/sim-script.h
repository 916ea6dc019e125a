/* The simulated camera as tests drive it directly: scripted frames, its
 * counters and bounded waits.  Needs the stand-in alone (no GStreamer), so
 * that the stand-in's own tests share it with the element's. */
#pragma once

#include <glib.h>

#include <utility>
#include <vector>

#include "kelm-sim.h"

using Bytes = std::vector<guint8>;

/* A frame for a channel whose source is "scripted"; the stand-in copies the
 * bytes when the frame is queued. */
struct ScriptedFrame {
  guint32 type = KELM_FRAME_TYPE_JPEG;
  guint64 timestamp = 0;        /* us on CLOCK_MONOTONIC, 0 = now */
  guint64 custom_timestamp = 0; /* us UNIX time, 0 = now */
  gint32 header_size = -1;
  bool incomplete = false;
  bool hidden = false;
  bool no_frame = false;
  bool no_fd = false;
  bool page_align = false;
  guint fail_chunk = 0;
  gint fail_code = 0;
  std::vector<Bytes> chunks;

  ScriptedFrame() = default;
  ScriptedFrame(std::vector<Bytes> frame_chunks, guint32 frame_type)
      : type(frame_type), chunks(std::move(frame_chunks)) {}

  /* Queues the frame for the scripted source of the channel: false when the
   * stand-in refuses it (more chunks than it takes, a full queue). */
  bool queue(guint channel = 1) const {
    if (chunks.size() > KELM_SIM_MAX_CHUNKS) return false;
    KelmSimFrame frame = {};
    frame.frame_type = type;
    frame.timestamp = timestamp;
    frame.custom_timestamp = custom_timestamp;
    frame.header_size = header_size;
    frame.incomplete = incomplete;
    frame.hidden = hidden;
    frame.no_frame = no_frame;
    frame.no_fd = no_fd;
    frame.page_align = page_align;
    frame.fail_chunk = fail_chunk;
    frame.fail_code = fail_code;
    frame.n_chunks = guint(chunks.size());
    for (gsize i = 0; i < chunks.size(); i++)
      frame.chunks[i] = {chunks[i].data(), chunks[i].size()};
    return kelm_sim_queue_frame(channel, &frame);
  }
};

/* The stand-in's counters now. */
inline KelmSimCounters counters() {
  KelmSimCounters c;
  kelm_sim_get_counters(&c);
  return c;
}

/* Bounded wait: polls cond every millisecond for up to timeout_ms. */
template <typename F>
bool wait_until(F cond, int timeout_ms = 5000) {
  for (int i = 0; i < timeout_ms; ++i) {
    if (cond()) return true;
    g_usleep(1000);
  }
  return cond();
}
