/* Control interface of the simulated camera that stands in for libkelm.
 *
 * Only tests, benchmarks and tools use this header; the element never does.
 * Everything here is process-wide and thread-safe.
 * Scenarios and trace: docs/simulated-camera-scenarios.md (installed in share/doc/libgstkelm/). */
#ifndef KELM_SIM_H
#define KELM_SIM_H

#include "kelm.h"

G_BEGIN_DECLS

/* ---- Scenario ------------------------------------------------------------ */

/* Back to the default scenario (its channel, input and source as the
 * reference shows them); all scripted frames, faults, recordings and
 * counters cleared.  Streams still alive keep running but are no longer
 * counted. */
void kelm_sim_reset(void);
/* Replaces the scenario with one given as JSON text or file. */
gboolean kelm_sim_load_scenario(const gchar *json, GError **error);
gboolean kelm_sim_load_scenario_file(const gchar *path, GError **error);
/* Starts (path) or stops (NULL) the JSON-lines call trace. */
gboolean kelm_sim_set_trace_file(const gchar *path, GError **error);

/* ---- Scripted frames -------------------------------------------------- */

typedef struct {
  const guint8 *data; /* copied when the frame is queued */
  gsize size;
} KelmSimChunk;

#define KELM_SIM_MAX_CHUNKS 64

typedef struct {
  guint32 frame_type;       /* KelmFrameType */
  guint64 timestamp;        /* capture time, us, CLOCK_MONOTONIC; 0 = when
                               kelm_stream_get_buffer() hands it out */
  guint64 custom_timestamp; /* UNIX time, us; 0 = when handed out */
  gint32 header_size;       /* -1 = unknown */
  gboolean incomplete;      /* kelm_buffer_is_complete() answers FALSE */
  gboolean hidden;          /* kelm_frame_shown() answers FALSE */
  gboolean no_frame;        /* kelm_buffer_get_frame() answers NULL */
  gboolean no_fd;           /* kelm_buffer_get_fd() answers -1 */
  gboolean page_align;      /* chunks start at page-aligned offsets */
  guint fail_chunk;         /* 1-based chunk whose take fails; 0 = none */
  gint fail_code;           /* its KELM_ERROR code */
  guint n_chunks;
  KelmSimChunk chunks[KELM_SIM_MAX_CHUNKS];
} KelmSimFrame;

/* Queues a frame for the scripted source of a channel.  Frames queued before
 * a stream exists wait for the next stream of that channel; the stream of
 * the channel started last delivers them in order as fast as its pool
 * allows (an older stream, kept alive by buffers still held, gets none).
 * FALSE when a chunk does not fit in a pool buffer. */
gboolean kelm_sim_queue_frame(guint channel, const KelmSimFrame *frame);
/* Frames queued and not yet delivered on a channel. */
guint kelm_sim_queued_frames(guint channel);
/* The next n calls of kelm_stream_get_buffer() on the channel's streams find
 * the descriptor readable and answer KELM_ERROR_NO_BUFFER (n replaces what
 * is left of an earlier count). */
void kelm_sim_spurious_wakeups(guint channel, guint n);

typedef enum {
  KELM_SIM_DESCRIPTOR_HANG_UP, /* poll reports POLLHUP */
  KELM_SIM_DESCRIPTOR_ERROR,   /* poll reports POLLERR */
} KelmSimDescriptorFault;

/* Breaks the descriptor (kelm_stream_get_fd()) of the channel's live streams
 * for good, as a camera whose stream died: from now on poll reports the
 * fault on it, and it is never made readable again.  (A poll already
 * waiting on it is woken first, as readable.)  Buffers already ready are
 * still handed out; then kelm_stream_get_buffer() answers
 * KELM_ERROR_NO_BUFFER. */
void kelm_sim_break_descriptor(guint channel, KelmSimDescriptorFault fault);

/* ---- Fault injection ---------------------------------------------------- */

/* Makes the named library call ("kelm_stream_new", "kelm_channel_get", ...)
 * fail with code and message: calls number skip+1 to skip+count from now
 * (skip 0, count 1: the next call).  Calls that return a plain value fail
 * their own way (kelm_stream_get_fd and kelm_buffer_get_fd give -1,
 * kelm_buffer_get_frame NULL, kelm_frame_take_chunk a chunk with
 * KELM_CHUNK_STATUS_ERROR).  Code 0 means KELM_ERROR_FAILED, a NULL message
 * "injected failure".  A later fault on the same call replaces the earlier
 * one. */
void kelm_sim_fail_call(const gchar *call, guint skip, guint count, gint code,
                        const gchar *message);
void kelm_sim_clear_faults(void);

/* ---- Observation --------------------------------------------------------- */

/* How often a library call was made since the last reset. */
guint kelm_sim_call_count(const gchar *call);
/* A copy of the map passed to the n-th call of "kelm_stream_new",
 * "kelm_stream_set_settings" or "kelm_channel_get_resolutions" since the last
 * reset (n from 0; -1 = the last one), or NULL.  Unref when done.  Only the
 * last KELM_SIM_RECORDED of each call are kept: older ones answer NULL. */
#define KELM_SIM_RECORDED 256
KelmMap *kelm_sim_recorded_map(const gchar *call, gint n);
/* Argument of the n-th "kelm_channel_get" (channel number) or "kelm_input_new"
 * call, -1 when there is none (or it is older than the last
 * KELM_SIM_RECORDED). */
gint kelm_sim_recorded_number(const gchar *call, gint n);

typedef struct {
  guint live_streams;       /* streams not yet finalized */
  guint started_streams;    /* kelm_stream_start() successes */
  guint handed_out;         /* buffers given to the consumer */
  guint given_back;         /* buffers returned with kelm_stream_buffer_unref */
  guint outstanding;        /* held by the consumer now: handed out, neither
                               given back nor lost */
  guint lost;               /* released without being given back, or still
                               held when their stream went */
  guint double_unrefs;      /* given back while not held */
  guint foreign_unrefs;     /* given back to another stream */
  guint dropped_frames;     /* frames dropped because the pool was empty
                               (or a frame did not fit a buffer, or could
                               not be coded) */
  guint missed_captures;    /* captures lost because the generated camera
                               fell behind real time (too slow a machine) */
  guint key_frame_requests; /* kelm_stream_force_key_frame() successes */
  guint calls_after_free;   /* calls on a stream after its last reference */
} KelmSimCounters;

void kelm_sim_get_counters(KelmSimCounters *counters);
/* Waits up to timeout_us for outstanding buffers to reach 0 and live streams
 * to reach at most max_live; TRUE when they did. */
gboolean kelm_sim_wait_idle(guint max_live, gint64 timeout_us);

/* The stream created last on a channel (a new reference), or NULL. */
KelmStream *kelm_sim_last_stream(guint channel);

/* Where a byte of a handed-out chunk lies: TRUE when data points into the
 * buffer memory of a live stream, with that stream's id, the buffer's index
 * in its pool and the CLOCK_MONOTONIC time in nanoseconds at which the
 * buffer was last made ready (put in the ready queue, just before the
 * descriptor is made readable; by an unpaced replay source, when the buffer
 * is taken).  Any output pointer may be NULL. */
gboolean kelm_sim_find_pool_buffer(gconstpointer data, guint *stream_id, guint *buffer,
                                   gint64 *ready_time);

typedef struct {
  guint64 delivered;    /* frames made ready by replay sources */
  guint64 copied;       /* of those, frames whose bytes were copied into their
                           buffer: the first fill of each buffer, and a
                           buffer given back out of turn */
  guint64 copied_bytes; /* bytes those copies wrote */
} KelmSimReplayStats;

/* Replay bookkeeping since the last reset. */
void kelm_sim_get_replay_stats(KelmSimReplayStats *stats);

G_END_DECLS

#endif /* KELM_SIM_H */
