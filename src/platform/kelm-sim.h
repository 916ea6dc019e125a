/* Control interface of the simulated camera that stands in for libkelm.
 *
 * Only tests, benchmarks and tools use this header; the element never does.
 * Everything here is process-wide and thread-safe.  People who run pipelines
 * by hand drive the same simulation with two environment variables, read
 * once when the library is first used (empty values count as unset):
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
 *         "formats": ["h264", "h265", "jpeg", "yuv", "av1"],
 *         "crop_max": [1920, 1080],
 *         "framerate": 30.0,
 *         "max_streams": 8,
 *         "pool_size": 5,
 *         "buffer_size": 0,
 *         "free_scaling": true,
 *         "raw_stride_padding": 0,
 *         "profiles": { "default": { "rotation": 0 } },
 *         "settings": { "capture_mode": 1 },
 *         "source": "generated" } ],
 *     "inputs": [ { "number": 1, "video_type": 0 } ] }
 *
 * A scenario replaces the channel and input lists as a whole; members left
 * out of a channel or input take the values shown.  Unknown members, values
 * of the wrong kind and texts nested more than 32 levels deep are refused
 * (KELM_ERROR_INVALID_ARGUMENT).
 *
 * - "type": what kelm_channel_get_info() answers as "type" ("input",
 *   "view", "warp", "composite"); "input": the input number it also answers
 *   (as "input", for type "input" only).
 * - "resolutions": "WIDTHxHEIGHT" texts or [width, height] pairs, in sensor
 *   orientation (before any rotation).  A stream without "width"/"height"
 *   gets the first one.  "formats": names or KELM_FORMAT_* codes the channel
 *   gives; others are refused by kelm_stream_new (NOT_SUPPORTED) and give no
 *   resolutions.
 * - "crop_max": [width, height] (default: the largest resolution); null, in
 *   which case the crop query fails with KELM_ERROR_NOT_AVAILABLE; or an
 *   error code number, in which case it fails with that code.  It is also
 *   the sensor area crop windows must lie in.
 * - "framerate": a stream's default and highest frame rate.
 * - "max_streams": streams alive at once on the channel; one more is
 *   refused with KELM_ERROR_BUSY.
 * - "pool_size": buffers per stream (1 to 64; kelm_stream_get_info() answers
 *   it as "buffer_count"); "buffer_size": bytes per
 *   buffer, 0 = a raw NV12 picture of the largest resolution (or the
 *   replay "frame_size", when larger) plus 64 KiB.
 * - "free_scaling": streams and the resolution lookup accept any even size
 *   up to the largest resolution; false = the listed ones only.
 * - "raw_stride_padding": bytes (0 to 4096) after every row of each raw
 *   plane, as a camera's line stride leaves them: a plane's chunk then holds
 *   its rows at a stride of its row length plus this.
 * - "profiles": stream profiles by name; "NAME.FORMAT" (for example
 *   "default.jpeg") overlays "NAME" for that format.  A stream without
 *   "rotation" takes the "default" profile's rotation.
 * - "settings": what kelm_channel_get_settings() answers.  In these maps
 *   and in "profiles", JSON integers are uint32 values, numbers with a point
 *   doubles, true/false booleans and texts strings.
 * - "source": "generated" (a paced synthetic camera: the scene encoded in
 *   the stream's format, one frame per 1/framerate on CLOCK_MONOTONIC,
 *   dropped and counted when no buffer is free) or "scripted" (frames queued
 *   with kelm_sim_queue_frame(); frames queued on a generated channel are
 *   never delivered) or "replay" (below).
 * - "replay": { "frames": 0, "frame_size": 0, "paced": false }, read for
 *   "source": "replay".  A replay stream renders and encodes "frames"
 *   pictures once, when it is created (0 = one per pool buffer; the first is
 *   a key frame, later ones follow the stream's "gop_length"), in the
 *   stream's format, geometry and settings ("sign", "compression", ...;
 *   AV1 without layers), and then hands them out in turn, again and again:
 *   unpaced, as fast as the consumer gives buffers back (the free buffers
 *   are filled on start and inside kelm_stream_buffer_unref, on the
 *   caller's thread; nothing is encoded or waited for); paced, one frame per
 *   1/framerate from a thread of its own (dropped and counted when no
 *   buffer is free).  "frame_size" pads each coded frame up to that many
 *   bytes (sum of its chunks) with content decoders skip: H.264/H.265 a
 *   filler-data NAL unit (type 12 / 38) as one further chunk, AV1 a padding
 *   OBU at the end of the temporal unit, JPEG APP15 segments after the start
 *   of image; frames already larger stay as they are, raw pictures take
 *   their size from the geometry.  A frame goes into a free buffer that
 *   already holds it when there is one: then only its 4-byte start codes
 *   are written back (a consumer may have rewritten them into lengths) and
 *   no byte is copied; otherwise it is copied in (see
 *   kelm_sim_get_replay_stats).  Capture times are the moment of hand-out.
 *   Key-frame requests are ignored; a frame-rate change sets the pace.  A
 *   frame too large for a pool buffer makes kelm_stream_new fail
 *   (NOT_SUPPORTED).
 * - inputs: "number", "video_type" and any other scalar member, all
 *   answered by kelm_input_get_info().
 *
 * Resolution lookup (kelm_channel_get_resolutions), by filter key:
 * "format" (uint32, 4294967295 = any; an unknown code is NOT_SUPPORTED, a
 * format the channel lacks gives count 0), "default_video" ("PAL" or "NTSC",
 * default "PAL"; picks the heights of the named sizes), "SAR" ("square" or
 * "auto"; every resolution of the camera has square pixels), "select" (only
 * "legacy"), "legacy" (the text).  Texts: absent or empty = every resolution
 * in list order; "max"/"min" = the largest/smallest; "WIDTHxHEIGHT" = that
 * size when listed or (free scaling) available, else the smallest listed one
 * that covers it, else none; the names QCIF, CIF, 2CIF, 4CIF, D1, QVGA, VGA,
 * SVGA, 720p, 1080p (any case) = their size, looked up the same way; any
 * other text = count 0.
 *
 * Streams refuse, with these codes: an unknown channel (NOT_FOUND); an
 * unknown format or one the channel lacks, a raw "subformat" other than
 * "NV12"/"Y800", a size the channel cannot give, a rotation other than 0,
 * 90, 180, 270, a crop window outside the sensor, a frame rate above the
 * channel's, a format without encoder (NOT_SUPPORTED, with the encoder's
 * message); a known key of the wrong type, "width" without "height",
 * "compression" above 100, "rc.mode" not 1 to 3, "gop_length" 0
 * (INVALID_ARGUMENT); a full channel (BUSY).  Other keys are ignored.
 * "format" defaults to H.264.  kelm_stream_set_settings() changes
 * "bitrate", "compression", "gop_length", "framerate" and "trim.*" of
 * streams created with "dynamic.bitrate", "dynamic.compression",
 * "dynamic.gop", "dynamic.framerate", "dynamic.trimflow"; any other key, or
 * a key without its dynamic flag, is NOT_SUPPORTED.  Calls on a stream
 * after its last reference answer KELM_ERROR_INVALID_STATE and are counted
 * (calls_after_free), as far as the address is recognised.
 *
 * Pool buffers lie in one memfd per stream (kelm_buffer_get_fd()); a chunk's
 * offset is its position in that memory.  Page-aligned frames start every
 * chunk on a page; other frames pack their chunks from byte 64 of their
 * buffer, 8-byte aligned.  A buffer released with g_object_unref() instead
 * of kelm_stream_buffer_unref() is lost to its pool (counted as lost).
 *
 * Trace: one JSON object per line, written as each call returns:
 *
 *   {"time": 1234567, "call": "kelm_stream_new",
 *    "args": {"settings": {"channel": 1, "format": 0}},
 *    "result": true,
 *    "error": {"code": 3, "message": "format 4 is not supported"}}
 *
 * "time": CLOCK_MONOTONIC microseconds at the call; "args": the arguments,
 * maps as objects, objects by their numbers ("stream": stream id, "channel",
 * "buffer": index in its pool); "result": true/false for calls answering an
 * object or a boolean, the number for calls answering a number, or the map
 * for calls answering an information map; "error" only when the call failed.
 * Map calls (kelm_map_*) are neither traced nor counted.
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
                               (or a frame did not fit a buffer) */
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
 * descriptor is made readable).  Any output pointer may be NULL. */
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
