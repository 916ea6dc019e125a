/* Private state of kelmsrc and the routines its source files share.
 * Not installed; included by the element's own files and its unit tests. */
#ifndef GST_KELM_SRC_PRIVATE_H
#define GST_KELM_SRC_PRIVATE_H

#include <gst/gst.h>

#include "gstkelmsrc.h"
#include "platform/kelm.h"

GST_DEBUG_CATEGORY_EXTERN(gst_kelm_src_debug);
#define GST_CAT_DEFAULT gst_kelm_src_debug

/* Property ids, in the order of the property table. */
enum {
  PROP_0,
  PROP_CHANNEL, /* 1 */
  PROP_COLOR,
  PROP_COMPRESSION,
  PROP_KEYFRAME_INTERVAL,
  PROP_OVERLAYS, /* 5 */
  PROP_H264_PROFILE,
  PROP_IS_SHARED_STREAM,
  PROP_LAYERS,
  PROP_MIRROR,
  PROP_MONOLITH_TIMESTAMP_MODE, /* 10 */
  PROP_ROTATION,
  PROP_STREAMPALETTE,
  PROP_BITRATE_MODE,
  PROP_BITRATE_MAX,
  PROP_BITRATE_PRIORITY, /* 15 */
  PROP_ABR_BITRATE,
  PROP_ABR_MAX_BITRATE,
  PROP_ABR_RETENTION_TIME,
  PROP_T_STRENGTH,
  PROP_T_FPS_MODE, /* 20 */
  PROP_T_GDR,
  PROP_T_GOP_MODE,
  PROP_T_MAX_GOP_LENGTH,
  PROP_T_MIN_FPS,
  PROP_T_CHROMA_QP_MODE, /* 25 */
  PROP_T_PROFILE,
  PROP_T_PROFILE_LEVEL,
  PROP_FRAME_SKIP_MODE,
  PROP_CROP_POS_X,
  PROP_CROP_POS_Y, /* 30 */
  PROP_CROP_HEIGHT,
  PROP_CROP_WIDTH,
  PROP_SQUARE_PIXEL,
  PROP_JPEG_SNAPSHOT,
  PROP_SIGNED_VIDEO, /* 35 */
  PROP_RESOLUTION,
  PROP_VALIDATED_RESOLUTION,
  PROP_BUFFER_COUNT,
};

/* What the user set: the property mirrors and the settings map they fill.
 * Guarded by the object lock; other threads copy what they need in one
 * step under it.  Kept across starts: a start never writes here. */
struct KelmSrcProps {
  KelmMap *settings; /* user keys, one per property ever set */
  guint channel;
  gboolean color;
  guint compression;
  guint keyframe_interval;
  gchar *overlays;
  gint h264_profile; /* GstKelmSrcH264Profile */
  gboolean is_shared_stream;
  gboolean layers;
  gboolean mirror;
  gboolean square_pixel;
  gboolean signed_video;
  gint frame_skip_mode; /* GstKelmSrcFrameSkipMode */
  guint rotation;       /* quantised to 0, 90, 180, 270 */
  gchar *streampalette;
  gint bitrate_mode;        /* GstKelmSrcBitrateMode */
  guint bitrate_max;        /* kbit/s */
  gint bitrate_priority;    /* GstKelmSrcBitratePriority */
  guint abr_bitrate;        /* kbit/s */
  guint abr_max_bitrate;    /* kbit/s */
  guint abr_retention_time; /* days */
  gint t_strength;          /* GstKelmSrcTStrength */
  gint t_fps_mode;          /* GstKelmSrcTFpsMode */
  gint t_min_fps_num;
  gint t_min_fps_den;
  gint t_gdr;      /* GstKelmSrcTGdr */
  gint t_gop_mode; /* GstKelmSrcTGopMode */
  gint t_profile;  /* GstKelmSrcTProfile */
  gint t_profile_level;
  guint t_max_gop_length;
  gint t_chroma_qp_mode; /* GstKelmSrcTChromaQPMode */
  gboolean monolith_timestamp_mode;
  gboolean jpeg_snapshot;
  guint crop_x;
  guint crop_y;
  guint crop_width;
  guint crop_height;
  gchar *resolution;
  guint buffer_count; /* camera buffers per stream, when unreported */
};

/* The channel object and the "validated-resolution" lookup.  Guarded by
 * the object lock.  Never written by a start: a start reads the answer and
 * copies it into its own stream state.  The channel object is fetched again
 * when "channel" names another channel; the answer is dropped when
 * "channel", "resolution" or "square-pixel" change. */
struct KelmSrcLookup {
  KelmChannel *channel; /* the channel object, or NULL */
  guint channel_number; /* the channel it was fetched for (never 0) */
  gchar *validated;     /* the getter's last answer, or NULL */
  gint width;           /* the size behind `validated` */
  gint height;
};

/* The running stream, as application threads (events, the "keyframe"
 * signal) see it.  Written only under `lock`; application threads read only
 * under it; the streaming thread may read without it.  `lock` is never
 * taken while the object lock is held. */
struct KelmSrcRunning {
  GMutex lock;
  KelmStream *stream;
  gint format;     /* KELM_FORMAT_* of the stream, -1 = none */
  gboolean shared; /* "is-shared-stream" as the stream was created */
};

struct FrameLoans; /* framewrap.h */

/* The stall watch of the acquisition's wait (streaming thread only). */
struct KelmSrcStall {
  gint64 waiting_since; /* monotonic us the current wait began; 0 = none */
  gint64 stalled_since; /* monotonic us of the stall reported; 0 = none */
};

/* What one stream learned.  Streaming thread only (the fixation runs on
 * it); GstBaseSrc halts that thread before it calls stop.  Reset as one at
 * every start, released by stop. */
struct KelmSrcStreamState {
  KelmMap *stream_settings; /* the map handed to kelm_stream_new */
  KelmChannel *channel;     /* the channel the stream was made on (a reference) */
  guint channel_number;     /* its number (never 0) */
  KelmMap *info;            /* kelm_stream_get_info of the stream, or NULL */
  gint width;               /* the picture size this stream delivers */
  gint height;
  GstBuffer *codec_data;          /* avcC / hvcC / av1C, or NULL */
  GBytes *record_sets;            /* H.264/H.265: the parameter-set units, with their
                                     start codes, of the last key frame found to
                                     match codec_data; NULL before one */
  guint level;                    /* level of the configuration record */
  gboolean high_tier;             /* H.265 record: general_tier_flag */
  gboolean video_meta_downstream; /* the allocation query accepts GstVideoMeta */
  gboolean length_prefixed_avc;
  gboolean length_prefixed_hvc1;
  gboolean tags_pending; /* stream tags still due */
  /* The stream's buffers in the element's hands (shared with its frame
   * references, which may outlive the element), and what the acquisition
   * made of them: */
  FrameLoans *loans;          /* made with the first frame; NULL before */
  guint depth;                /* camera buffers per stream */
  guint copied;               /* frames copied on pressure */
  gint refusals_seen;         /* refused give-backs already reported */
  guint spurious_run;         /* wake-ups in a row without a buffer */
  gint64 spurious_since;      /* monotonic us of the first of them */
  gboolean spurious_reported; /* that run was reported */
  gboolean frame_awaited;     /* the last buffer taken came when the wait woke */
  /* Caps agreed on for a coded stream, sent by create with the record of
   * the first key frame, so that one caps event carries it. */
  GstCaps *pending_caps;
  gboolean caps_due; /* the negotiated caps still wait for the record */
  KelmSrcStall stall; /* gstkelmsrc-stall.cpp */

  /* What every buffer takes from the source pad's current caps, derived once
   * per caps (gstkelmsrc-caps.cpp).  The current caps are read again only
   * after the element sent caps: every caps event it sends marks them. */
  gint buffer_caps_stale;           /* atomic: caps sent since buffer_caps was read */
  GstCaps *buffer_caps;             /* those caps (a reference), or NULL */
  GstClockTime duration;            /* their frame period; NONE without a frame rate */
  struct _GstVideoInfo *video_info; /* raw caps: their description, else NULL */

  /* Timing of what was pushed since start (gstkelmsrc-timestamps.cpp). */
  GstCaps *timing_caps;           /* the caps period and latency come from (a ref) */
  GstClockTime period;            /* frame period of those caps; 0 = variable */
  GstClockTime last_capture;      /* capture time of the last buffer; NONE = none yet */
  GstClockTime last_playing;      /* the change to PLAYING it was pushed after */
  GstClockTime seen_capture;      /* capture time of the last frame taken while playing */
  GstClockTime seen_playing;      /* the change to PLAYING it was taken after */
  /* The last buffer pushed in this run, kept across a restart of the
   * stream for other caps: the next buffer starts where it ends. */
  GstClockTime last_end;          /* its running time plus its duration; NONE = none yet */
  GstClockTime delay_max;         /* longest capture-to-push delay of the run */
  guint64 pushed;                 /* buffers pushed */
  guint64 lost;                   /* frames the camera dropped (gaps in capture times) */
  guint dropped_here;             /* frames dropped here since the last buffer */
  gboolean need_key;              /* a dropped frame broke the references */
  gboolean key_due;               /* ask for the key frame once the pause ends */
  gint segment;                   /* KelmSrcSegment: whose segment is downstream */
  GstClockTime segment_base_time; /* base time of the monolith segment */
  gint64 monolith_zero;           /* capture time of its running time 0 */
  /* The pipeline clock of the last buffer (a reference) and its time base,
   * read again only after its "clock-type" changed. */
  GstClock *clock;
  gulong clock_type_handler;     /* notify::clock-type of a system clock, else 0 */
  gint clock_type_changed;       /* atomic: set by that handler, on any thread */
  gboolean clock_type_monotonic; /* a system clock on the monotonic time base */
};

/* What the channel gives, as caps: the structures of the pad template whose
 * format the channel has, one per size it lists (as delivered, after the
 * rotation) and one of stepped ranges when it scales freely.  Guarded by
 * the object lock; computed on first need, for the channel number and
 * rotation it names, and dropped by start. */
struct KelmSrcChannelCaps {
  GstCaps *caps; /* NULL until computed */
  guint channel;
  guint rotation;    /* the "rotation" key, or G_MAXUINT (profile) */
  gdouble framerate; /* the channel's rate, 0 = not known */
};

/* One "GstForceKeyUnit" request from downstream. */
struct KelmKeyUnitRequest {
  GstClockTime running_time; /* when the key unit is wanted; NONE = at once */
  gboolean all_headers;
  guint count;
};

/* Key-unit requests waiting for their running time, and the one asked of
 * the library whose key frame is still to come.  Guarded by `lock`, taken
 * by event threads and the streaming thread: a leaf lock, nothing is called
 * while it is held.  Emptied at every start and stop. */
struct KelmSrcKeyUnits {
  GMutex lock;
  GArray *waiting;     /* KelmKeyUnitRequest, earliest first */
  gboolean answer_due; /* the next key frame answers `answer` */
  KelmKeyUnitRequest answer;
  gint pending; /* atomic: any request waiting or due */
  /* The cadence of the frames seen, and the clock wait that asks the
   * library ahead of the frame that is to answer the earliest waiting
   * request (gstkelmsrc-keyunits.cpp). */
  GstClockTime last_running; /* running time of the last frame; NONE = none */
  GstClockTime period;       /* their frame period; 0 = not known */
  gint since_key;            /* atomic: frames after the last key frame */
  gint gop;                  /* atomic: the camera's own key-frame distance; 0 = not seen */
  gint last_distance;        /* frames between the last two key frames (streaming thread) */
  gint asked;                /* atomic: the library was asked since the last key frame */
  GstClockID timer;          /* NULL when none is scheduled */
  GstClockTime timer_frame;  /* running time of the frame it asks for */
};

/* All per-element state.  Allocated zero-filled by GObject with the
 * instance.  Each group states its own lock rule. */
struct _GstKELMSrcPrivate {
  KelmSrcProps props;
  KelmSrcLookup lookup;
  KelmSrcRunning running;
  KelmSrcStreamState stream_state;
  KelmSrcKeyUnits key_units;
  KelmSrcChannelCaps channel_caps;

  /* The wait on the stream's descriptor: created by start, freed by stop;
   * unlock and unlock_stop only flip the poll's flushing flag and
   * `flushing` (atomic), which the streaming thread reads before every take
   * from the library. */
  struct {
    GstPoll *poll;
    GstPollFD fd;
    gint flushing;
  } wait;

  /* What the latency query answers and when the element last went to
   * PLAYING: written by the streaming thread and the state change, read by
   * the query (any thread) and the streaming thread.  Guarded by `lock`, a
   * leaf: nothing else is taken while it is held; playing_since is read and
   * written atomically instead, without it. */
  struct {
    GMutex lock;
    GstClockTime min, max;                   /* answer for the current stream: 0 and NONE before */
    GstClockTime answered_min, answered_max; /* last answer given; min NONE = none */
    GstClockTime playing_since;              /* CLOCK_MONOTONIC ns of the last PAUSED->PLAYING */
    gint pausing; /* atomic: PLAYING->PAUSED began, PAUSED->PLAYING not yet */
  } timing;

  /* Set by the instance initialiser, kept for the element's life. */
  GstCaps *timestamp_caps; /* "timestamp/x-unix" */
};

/* Empties the state of one stream: called by start (before the first
 * negotiation) and by stop. */
void kelm_src_stream_state_reset(KelmSrcStreamState *state);

/* Class-wide values, set once by the class initialiser. */
extern GstBaseSrcClass *parent_class;
extern guint stream_id_signal;
extern guint keyframe_signal;
extern GQuark fd_quark;
extern GQuark pgoffset_quark;
extern long page_size;

/* Library codes that mean the resource is held elsewhere. */
static inline gboolean kelm_code_is_busy(gint code) { return code == 6 || code == 7 || code == 16; }

/* Formats whose encoder can be asked for a key frame or a GOP length. */
static inline gboolean kelm_format_is_video_codec(gint format) {
  return format == KELM_FORMAT_H264 || format == KELM_FORMAT_H265 || format == KELM_FORMAT_AV1;
}

/* ---- Element errors and warnings --------------------------------------- */

/* Where a message is posted from: GStreamer puts it at the head of the
 * message's debug text ("file(line): function (): element"). */
struct KelmSite {
  const gchar *file;
  const gchar *function;
  gint line;
};

/* The site of the routine that writes it.  A helper that posts on behalf of
 * its caller takes the caller's KELM_SITE, so that the message names the
 * routine whose work failed. */
#define KELM_SITE (KelmSite{__FILE__, GST_FUNCTION, __LINE__})

/* "kelm-error-code" value meaning: post the message without details. */
constexpr gint KELM_NO_DETAILS = G_MININT;

/* Debug text of library failures. */
#define KELM_ERROR_DEBUG "KELM Error"

/* Posts an element error or warning (level GST_MESSAGE_ERROR or
 * GST_MESSAGE_WARNING) on self, from site.  kelm_code is the
 * "kelm-error-code" detail, or KELM_NO_DETAILS; debug may be NULL; a NULL
 * format gives GStreamer's own text for the code.  Posting takes the
 * object lock: call it with no lock of the element held.
 *   kelm_src_post_message(self, KELM_SITE, GST_MESSAGE_ERROR, GST_RESOURCE_ERROR,
 *                         GST_RESOURCE_ERROR_READ, error->code, KELM_ERROR_DEBUG,
 *                         "text: %s", error->message); */
void kelm_src_post_message(GstKELMSrc *self, KelmSite site, GstMessageType level, GQuark domain,
                           gint code, gint kelm_code, const gchar *debug, const gchar *format, ...)
    G_GNUC_PRINTF(8, 9);

/* A log line of code that holds the object lock: describing the element
 * would take that lock again, so the line names the element itself. */
#define KELM_DEBUG_LOCKED(self, format, ...) \
  GST_DEBUG("<%s> " format, GST_OBJECT_NAME(self), ##__VA_ARGS__)

/* Scoped object lock: { ObjectLock lock(self); ... } */
class ObjectLock {
 public:
  explicit ObjectLock(gpointer object) : object_(GST_OBJECT_CAST(object)) {
    GST_OBJECT_LOCK(object_);
  }
  ~ObjectLock() { unlock(); }
  /* Releases the lock early, before posting a message. */
  void unlock() {
    if (object_) {
      GST_OBJECT_UNLOCK(object_);
      object_ = nullptr;
    }
  }
  ObjectLock(const ObjectLock &) = delete;
  ObjectLock &operator=(const ObjectLock &) = delete;

 private:
  GstObject *object_;
};

/* Properties (gstkelmsrc-properties.cpp). */
void gst_kelm_src_install_properties(GObjectClass *klass);
void gst_kelm_src_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec);
void gst_kelm_src_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec);
/* Gives every property mirror its default; called by the instance
 * initialiser. */
void gst_kelm_src_init_properties(GstKELMSrcPrivate *priv);
/* Frees the text mirrors; called by finalize. */
void gst_kelm_src_clear_properties(GstKELMSrcPrivate *priv);
/* kbit/s into the library's bit/s, saturated at G_MAXUINT32 - 1 (with a
 * warning) where the product does not fit the library's 32-bit keys:
 * G_MAXUINT32 itself is what the start reads as "not set". */
guint32 kelm_kbit_to_bit(GstKELMSrc *self, guint32 kbit);
/* Sets a property to a value an applied "UpdateStreamSettings" gave the
 * running stream (not logged as waiting for the next start).  Called with
 * no lock held. */
void gst_kelm_src_mirror_update(GstKELMSrc *self, const gchar *property, const GValue *value);
/* The maximum bit rate of an applied "UpdateStreamSettings", in kbit/s,
 * into the property the next start takes "bitrate" from: "abr-max-bitrate"
 * in abr mode, "bitrate-max" in the others; with no "bitrate-mode" set,
 * only the reading of "bitrate-max" changes (a maximum without a mode
 * would fail the next start).  Called with no lock held. */
void gst_kelm_src_mirror_max_bitrate(GstKELMSrc *self, guint kbit);

/* Channel and resolution lookup (gstkelmsrc-channel.cpp).
 * get_kelm_channel is called with the object lock held; it fetches the
 * channel object again when "channel" names another channel. */
static inline guint kelm_channel_number(guint channel) { return channel ? channel : 1; }
gboolean get_kelm_channel(GstKELMSrcPrivate *priv, GError **error);
gboolean get_kelm_resolution(KelmChannel *channel, const gchar *resolution, gboolean sar_set,
                             gboolean square_pixel, gint format, gint *width, gint *height,
                             GError **error);

/* Negotiation and stream start (gstkelmsrc-negotiation.cpp). */
GstCaps *gst_kelm_src_fixate(GstBaseSrc *element, GstCaps *caps);
/* GstBaseSrc's negotiation: as GstBaseSrc's own, but caps that wait for
 * the record of the first key frame are kept for create; names what was
 * asked and what the channel gives when nothing fits. */
gboolean gst_kelm_src_negotiate(GstBaseSrc *element);
/* The create stage after a frame was converted: sends the caps that waited
 * for its record.  FALSE when downstream refuses them. */
gboolean gst_kelm_src_send_pending_caps(GstKELMSrc *self);

/* What the channel gives (gstkelmsrc-channel-caps.cpp). */
/* The caps query: what the channel gives once it is known, else the pad
 * template. */
GstCaps *gst_kelm_src_get_caps(GstBaseSrc *element, GstCaps *filter);
/* What the channel gives (a new reference), or NULL when the channel is not
 * known or does not answer; *framerate is its rate (0 = not known).  Called
 * without the object lock. */
GstCaps *gst_kelm_src_channel_caps(GstKELMSrc *self, gdouble *framerate);
/* Drops what gst_kelm_src_channel_caps computed. */
void gst_kelm_src_forget_channel_caps(GstKELMSrc *self);
/* Library format of a caps structure name, or -1. */
gint kelm_format_of_caps_name(const gchar *name);

/* Events and the "keyframe" signal (gstkelmsrc-events.cpp).  send_event
 * hands custom upstream events sent to the element to the event method. */
gboolean gst_kelm_src_event(GstBaseSrc *element, GstEvent *event);
gboolean gst_kelm_src_send_event(GstElement *element, GstEvent *event);
gboolean gst_kelm_src_force_key_frame(GstKELMSrc *self);

/* Key-unit requests (gstkelmsrc-keyunits.cpp).  init/clear by the instance
 * initialiser and finalize, reset by start and stop. */
void gst_kelm_src_key_units_init(KelmSrcKeyUnits *units);
void gst_kelm_src_key_units_clear(KelmSrcKeyUnits *units);
void gst_kelm_src_key_units_reset(KelmSrcKeyUnits *units);
/* A "GstForceKeyUnit" event: asks for a key frame now, or when its running
 * time is reached.  FALSE when the stream cannot give one. */
gboolean gst_kelm_src_request_key_unit(GstKELMSrc *self, GstEvent *event);
/* Create stage, with the buffer timestamped: asks the library once a
 * waiting request's running time is reached, and queues the downstream
 * force-key-unit event ahead of the key frame that answers a request. */
void gst_kelm_src_answer_key_units(GstKELMSrc *self, GstBuffer *buffer);

/* The stall watch (gstkelmsrc-stall.cpp), streaming thread: begin at each
 * take from the library, wait bounds the wait on the descriptor (NONE: no
 * bound) by when the stall warning is due and posts it once it is, frame
 * when a frame came (posts the stall's end). */
void gst_kelm_src_stall_begin(GstKELMSrc *self);
GstClockTime gst_kelm_src_stall_wait(GstKELMSrc *self, GstClockTime timeout);
void gst_kelm_src_stall_frame(GstKELMSrc *self);

/* Frame delivery (gstkelmsrc-delivery.cpp): the create slot. */
GstFlowReturn gst_kelm_src_create(GstBaseSrc *element, guint64 offset, guint size, GstBuffer **buf);

/* Frame acquisition (gstkelmsrc-acquisition.cpp): waits for the next frame
 * (for AV1 the whole temporal unit) and converts it.  OK: *out is the
 * caller's and *frame stays valid while *out is held.  FLUSHING: unlocked,
 * nothing posted.  ERROR: posted. */
GstFlowReturn gst_kelm_src_acquire(GstKELMSrc *self, GstBuffer **out, KelmFrame **frame);

/* Copy on pressure (gstkelmsrc-acquisition.cpp): replaces *buffer by a copy
 * when the camera's buffers held by the element's frames leave it none free,
 * so that they go back at once. */
void gst_kelm_src_copy_on_pressure(GstKELMSrc *self, GstBuffer **buffer);

/* Timing (gstkelmsrc-timestamps.cpp).
 * Called by create for each frame it takes, with the source pad's current
 * caps: takes the frame period and the latency's maximum from them (when
 * they changed) and posts a latency message when the answer given before
 * differs. */
void gst_kelm_src_update_latency(GstKELMSrc *self, GstCaps *caps);
/* Called by create just before it hands out the buffer of the frame
 * captured at `capture` (CLOCK_MONOTONIC ns): a delay from capture to push
 * longer than any before raises the latency's minimum (with a latency
 * message when the pipeline was given the old one). */
void gst_kelm_src_note_delay(GstKELMSrc *self, GstClockTime capture);
/* Drops the state's clock and its handler; called by the state's reset. */
void gst_kelm_src_forget_clock(KelmSrcStreamState *state);
/* Stamps `out`, the frame captured at `capture` (CLOCK_MONOTONIC ns): PTS,
 * DTS and duration (a frame period of the current caps), DISCONT after a
 * gap or after dropped frames, and in monolith mode the element's own
 * segment.  Each buffer starts after the one before and where its duration
 * ends.  FALSE: the frame must be dropped (captured before the last change
 * to PLAYING, not after the last buffer, or a delta frame whose references
 * were dropped or lost); it was counted. */
gboolean gst_kelm_src_stamp(GstKELMSrc *self, GstBuffer *out, GstClockTime capture);
/* After stamping: TRUE when the pipeline began to pause while the buffer
 * was made.  GstBaseSrc would push it only after the pause, with a running
 * time the frames after the pause take again: it is dropped instead (the
 * caller takes the next frame), and the next buffer starts where the one
 * before it ended (`last_end`, as it was before the buffer). */
gboolean gst_kelm_src_paused_meanwhile(GstKELMSrc *self, GstClockTime last_end);
/* The latency query's answer. */
void gst_kelm_src_answer_latency(GstKELMSrc *self, GstQuery *query);
/* GstElement change_state: notes the moment of each change to PLAYING and
 * the start of each change from it. */
GstStateChangeReturn gst_kelm_src_change_state(GstElement *element, GstStateChange transition);
/* Back to "no stream": latency 0, no maximum.  Called by start. */
void gst_kelm_src_timing_reset(GstKELMSrc *self);

/* Stream tags (gstkelmsrc-tags.cpp): builds and pushes the stream's tag
 * list; OK clears tags_pending.  ERROR after posting an error; FLUSHING when
 * the pad was flushing (nothing posted). */
GstFlowReturn gst_kelm_src_push_stream_tags(GstKELMSrc *self);

/* Frame wrapping (framewrap.cpp): one library buffer into one GstBuffer.
 * Takes the library buffer whatever the result. */
GstBuffer *create_gst_buffer_from_kelm_frame(GstKELMSrc *self, KelmBuffer *buffer, KelmFrame *frame,
                                             guint32 frame_type);

#endif /* GST_KELM_SRC_PRIVATE_H */
