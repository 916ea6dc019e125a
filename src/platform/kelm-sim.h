/* Control interface of the simulated camera that stands in for libkelm.
 *
 * Only tests, benchmarks and tools use this header; the element never does.
 * Everything here is process-wide and thread-safe.  People who run pipelines
 * by hand drive the same simulation with two environment variables, read
 * once when the library is first used:
 *
 *   KELM_SIM_SCENARIO=file.json   the scenario (channels, inputs, sources)
 *   KELM_SIM_TRACE=file.jsonl     one JSON line per library call
 *
 * Scenario JSON (every member optional; shown with the default scenario):
 *
 *   { "channels": [
 *       { "number": 1, "type": "input", "input": 1,
 *         "resolutions": ["1920x1080", "1280x720", "800x600", "640x480",
 *                         "320x240"],
 *         "crop_max": [1920, 1080],
 *         "framerate": 30.0,
 *         "max_streams": 8,
 *         "pool_size": 5,
 *         "profiles": { "default": { "rotation": 0 } },
 *         "settings": { "capture_mode": 1 },
 *         "source": "generated" } ],
 *     "inputs": [ { "number": 1, "video_type": 0 } ] }
 *
 * "source" is "generated" (a paced synthetic camera) or "scripted" (frames
 * queued with kelm_sim_queue_frame()); "crop_max" may be null, in which case
 * the crop query fails with KELM_ERROR_NOT_AVAILABLE, or an error code
 * number, in which case it fails with that code.
 */
#ifndef KELM_SIM_H
#define KELM_SIM_H

#include "kelm.h"

G_BEGIN_DECLS

/* ---- Scenario ------------------------------------------------------------ */

/* Back to the default scenario: channels, inputs and sources as above; all
 * scripted frames, faults, recordings and counters cleared.  Streams still
 * alive keep running but are no longer counted. */
void kelm_sim_reset(void);
/* Replaces the scenario with one given as JSON text or file. */
gboolean kelm_sim_load_scenario(const gchar *json, GError **error);
gboolean kelm_sim_load_scenario_file(const gchar *path, GError **error);
/* Starts (path) or stops (NULL) the JSON-lines call trace. */
gboolean kelm_sim_set_trace_file(const gchar *path, GError **error);

/* ---- Scripted frames -------------------------------------------------- */

typedef struct {
  const guint8 *data;  /* copied when the frame is queued */
  gsize size;
} KelmSimChunk;

#define KELM_SIM_MAX_CHUNKS 64

typedef struct {
  guint32 frame_type;          /* KelmFrameType */
  guint64 timestamp;           /* capture time, us, CLOCK_MONOTONIC; 0 = now */
  guint64 custom_timestamp;    /* UNIX time, us; 0 = now */
  gint32 header_size;          /* -1 = unknown */
  gboolean incomplete;         /* kelm_buffer_is_complete() answers FALSE */
  gboolean hidden;             /* kelm_frame_shown() answers FALSE */
  gboolean no_frame;           /* kelm_buffer_get_frame() answers NULL */
  gboolean no_fd;              /* kelm_buffer_get_fd() answers -1 */
  gboolean page_align;         /* chunks start at page-aligned offsets */
  guint fail_chunk;            /* 1-based chunk whose take fails; 0 = none */
  gint fail_code;              /* its KELM_ERROR code */
  guint n_chunks;
  KelmSimChunk chunks[KELM_SIM_MAX_CHUNKS];
} KelmSimFrame;

/* Queues a frame for the scripted source of a channel.  Frames queued before
 * a stream exists wait for the next stream of that channel; a started stream
 * delivers them in order as fast as its pool allows.  FALSE when a chunk
 * does not fit in a pool buffer. */
gboolean kelm_sim_queue_frame(guint channel, const KelmSimFrame *frame);
/* Frames queued and not yet delivered on a channel. */
guint kelm_sim_queued_frames(guint channel);
/* The next n calls of kelm_stream_get_buffer() on the channel's stream find
 * the descriptor readable and answer KELM_ERROR_NO_BUFFER. */
void kelm_sim_spurious_wakeups(guint channel, guint n);

/* ---- Fault injection ---------------------------------------------------- */

/* Makes the named library call ("kelm_stream_new", "kelm_channel_get", ...)
 * fail with code and message: calls number skip+1 to skip+count from now
 * (skip 0, count 1: the next call).  Calls that return a plain value fail
 * their own way (kelm_stream_get_fd gives -1).  A later fault on the same
 * call replaces the earlier one. */
void kelm_sim_fail_call(const gchar *call, guint skip, guint count, gint code,
                        const gchar *message);
void kelm_sim_clear_faults(void);

/* ---- Observation --------------------------------------------------------- */

/* How often a library call was made since the last reset. */
guint kelm_sim_call_count(const gchar *call);
/* A copy of the map passed to the n-th call of "kelm_stream_new",
 * "kelm_stream_set_settings" or "kelm_channel_get_resolutions" since the last
 * reset (n from 0; -1 = the last one), or NULL.  Unref when done. */
KelmMap *kelm_sim_recorded_map(const gchar *call, gint n);
/* Argument of the n-th "kelm_channel_get" (channel number) or "kelm_input_new"
 * call, -1 when there is none. */
gint kelm_sim_recorded_number(const gchar *call, gint n);

typedef struct {
  guint live_streams;       /* streams not yet finalized */
  guint started_streams;    /* kelm_stream_start() successes */
  guint handed_out;         /* buffers given to the consumer */
  guint given_back;         /* buffers returned with kelm_stream_buffer_unref */
  guint outstanding;        /* handed out and not given back */
  guint lost;               /* released without being given back */
  guint double_unrefs;      /* given back while not held */
  guint foreign_unrefs;     /* given back to another stream */
  guint dropped_frames;     /* frames dropped because the pool was empty */
  guint key_frame_requests; /* kelm_stream_force_key_frame() successes */
  guint calls_after_free;   /* calls on a stream after its last reference */
} KelmSimCounters;

void kelm_sim_get_counters(KelmSimCounters *counters);
/* Waits up to timeout_us for outstanding buffers to reach 0 and live streams
 * to reach at most max_live; TRUE when they did. */
gboolean kelm_sim_wait_idle(guint max_live, gint64 timeout_us);

/* The stream created last on a channel (a new reference), or NULL. */
KelmStream *kelm_sim_last_stream(guint channel);

G_END_DECLS

#endif /* KELM_SIM_H */
