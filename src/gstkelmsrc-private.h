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
  PROP_CHANNEL,                 /* 1 */
  PROP_COLOR,
  PROP_COMPRESSION,
  PROP_KEYFRAME_INTERVAL,
  PROP_OVERLAYS,                /* 5 */
  PROP_H264_PROFILE,
  PROP_IS_SHARED_STREAM,
  PROP_LAYERS,
  PROP_MIRROR,
  PROP_MONOLITH_TIMESTAMP_MODE, /* 10 */
  PROP_ROTATION,
  PROP_STREAMPALETTE,
  PROP_BITRATE_MODE,
  PROP_BITRATE_MAX,
  PROP_BITRATE_PRIORITY,        /* 15 */
  PROP_ABR_BITRATE,
  PROP_ABR_MAX_BITRATE,
  PROP_ABR_RETENTION_TIME,
  PROP_T_STRENGTH,
  PROP_T_FPS_MODE,              /* 20 */
  PROP_T_GDR,
  PROP_T_GOP_MODE,
  PROP_T_MAX_GOP_LENGTH,
  PROP_T_MIN_FPS,
  PROP_T_CHROMA_QP_MODE,        /* 25 */
  PROP_T_PROFILE,
  PROP_T_PROFILE_LEVEL,
  PROP_FRAME_SKIP_MODE,
  PROP_CROP_POS_X,
  PROP_CROP_POS_Y,              /* 30 */
  PROP_CROP_HEIGHT,
  PROP_CROP_WIDTH,
  PROP_SQUARE_PIXEL,
  PROP_JPEG_SNAPSHOT,
  PROP_SIGNED_VIDEO,            /* 35 */
  PROP_RESOLUTION,
  PROP_VALIDATED_RESOLUTION,
};

/* All per-element state.  Allocated zero-filled by GObject with the
 * instance.  Unless a field says otherwise:
 *  - property mirrors and `settings` are guarded by the object lock;
 *  - everything else belongs to the streaming thread, which GstBaseSrc
 *    halts before it calls stop. */
struct _GstKELMSrcPrivate {
  KelmMap *settings;           /* user keys, one per property ever set; object lock */
  KelmMap *stream_settings;    /* map handed to kelm_stream_new */
  KelmMap *stream_info;        /* kelm_stream_get_info of the last stream, or NULL */
  GstPollFD pollfd;            /* the stream's descriptor in `poll` */
  GstPoll *poll;               /* created by start, freed by stop */
  gboolean color;
  guint compression;
  guint channel;
  guint keyframe_interval;
  gchar *overlays;
  gint h264_profile;           /* GstKelmSrcH264Profile */
  gboolean is_shared_stream;
  gboolean layers;
  gboolean mirror;
  gboolean square_pixel;
  gboolean signed_video;
  gint frame_skip_mode;        /* GstKelmSrcFrameSkipMode */
  guint rotation;              /* quantised to 0, 90, 180, 270 */
  gchar *streampalette;
  gint bitrate_mode;           /* GstKelmSrcBitrateMode */
  guint bitrate_max;           /* kbit/s */
  gint bitrate_priority;       /* GstKelmSrcBitratePriority */
  guint abr_bitrate;           /* kbit/s */
  guint abr_max_bitrate;       /* kbit/s */
  guint abr_retention_time;    /* days */
  gint t_strength;             /* GstKelmSrcTStrength */
  gint t_fps_mode;             /* GstKelmSrcTFpsMode */
  gint t_min_fps_num;
  gint t_min_fps_den;
  gint t_gdr;                  /* GstKelmSrcTGdr */
  gint t_gop_mode;             /* GstKelmSrcTGopMode */
  gint t_profile;              /* GstKelmSrcTProfile */
  gint t_profile_level;
  guint t_max_gop_length;
  gint t_chroma_qp_mode;       /* GstKelmSrcTChromaQPMode */
  gboolean monolith_timestamp_mode;
  gboolean segment_sent;       /* own TIME segment sent since start */
  GstCaps *timestamp_caps;     /* "timestamp/x-unix", kept for the element's life */
  guint crop_x;
  guint crop_y;
  guint crop_width;
  guint crop_height;
  gint format;                 /* KELM_FORMAT_* of the negotiated stream, -1 = none */
  GstBuffer *codec_data;       /* avcC / hvcC / av1C, or NULL; released by stop */
  gboolean length_prefixed_avc;
  gboolean length_prefixed_hvc1;
  guint level;                 /* level of the configuration record */
  GstClock *system_clock;      /* time base of the frames' capture times */
  KelmStream *stream;          /* guarded by `stream_lock`; written under it only */
  GMutex stream_lock;          /* never taken while the object lock is held */
  gboolean tags_pending;       /* stream tags still due since start */
  gboolean jpeg_snapshot;
  gint resolution_width;
  gint resolution_height;
  gchar *resolution;
  gchar *validated_resolution;
  KelmChannel *channel_obj;    /* fetched once, under the object lock */
};

/* Class-wide values, set once by the class initialiser. */
extern GstBaseSrcClass *parent_class;
extern guint stream_id_signal;
extern guint keyframe_signal;
extern GQuark fd_quark;
extern GQuark pgoffset_quark;
extern long page_size;

/* Library codes that mean the resource is held elsewhere. */
static inline gboolean kelm_code_is_busy(gint code) {
  return code == 6 || code == 7 || code == 16;
}

/* ---- Element errors ----------------------------------------------------- */

/* "kelm-error-code" value meaning: post the message without details. */
constexpr gint KELM_NO_DETAILS = G_MININT;

/* Posts an element error on self with the given source location.  debug may
 * be NULL; kelm_code is the "kelm-error-code" detail, or KELM_NO_DETAILS. */
void post_kelm_error(GstKELMSrc *self, GQuark domain, gint code, const gchar *debug,
                     gint kelm_code, const gchar *file, const gchar *function, gint line,
                     const gchar *format, ...) G_GNUC_PRINTF(9, 10);

/* Posts from the calling routine:
 * KELM_ERROR_POST(self, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_READ,
 *                 "KELM Error", error->code, "text: %s", error->message); */
#define KELM_ERROR_POST(self, domain, code, debug, kelm_code, ...)                 \
  post_kelm_error((self), (domain), (code), (debug), (kelm_code), __FILE__, GST_FUNCTION, \
                  __LINE__, __VA_ARGS__)

/* Debug text of library failures. */
#define KELM_ERROR_DEBUG "KELM Error"

/* Scoped object lock: { ObjectLock lock(self); ... } */
class ObjectLock {
 public:
  explicit ObjectLock(gpointer object) : object_(GST_OBJECT(object)) {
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
void gst_kelm_src_set_property(GObject *object, guint id, const GValue *value,
                               GParamSpec *pspec);
void gst_kelm_src_get_property(GObject *object, guint id, GValue *value,
                               GParamSpec *pspec);
/* Gives every property mirror its default; called by the instance
 * initialiser. */
void gst_kelm_src_init_properties(GstKELMSrcPrivate *priv);
/* kbit/s into the library's bit/s, saturated at G_MAXUINT32 (with a
 * warning) where the product does not fit the library's 32-bit keys. */
guint32 kelm_kbit_to_bit(GstKELMSrc *self, guint32 kbit);

/* Channel and resolution lookup (gstkelmsrc-channel.cpp).
 * get_kelm_channel is called with the object lock held. */
gboolean get_kelm_channel(GstKELMSrcPrivate *priv, GError **error);
gboolean get_kelm_resolution(KelmChannel *channel, const gchar *resolution,
                             gboolean sar_set, gboolean square_pixel, gint format,
                             gint *width, gint *height, GError **error);

/* Negotiation and stream start (gstkelmsrc-negotiation.cpp). */
GstCaps *gst_kelm_src_fixate(GstBaseSrc *element, GstCaps *caps);

/* Events and the "keyframe" signal (gstkelmsrc-events.cpp). */
gboolean gst_kelm_src_event(GstBaseSrc *element, GstEvent *event);
gboolean gst_kelm_src_force_key_frame(GstKELMSrc *self);

/* Frame delivery (gstkelmsrc-delivery.cpp). */
GstFlowReturn gst_kelm_src_create(GstBaseSrc *element, guint64 offset, guint size,
                                  GstBuffer **buf);

/* Frame wrapping (framewrap.cpp): one library buffer into one GstBuffer.
 * Takes the library buffer whatever the result. */
GstBuffer *create_gst_buffer_from_kelm_frame(GstKELMSrc *self, KelmBuffer *buffer,
                                             KelmFrame *frame, guint32 frame_type);

#endif /* GST_KELM_SRC_PRIVATE_H */
