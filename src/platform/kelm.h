/* libkelm: the camera's video stream library.
 *
 * Channels describe the video sources of the camera, inputs the sensors
 * behind them, and streams deliver encoded or raw frames of one channel.
 * Every object is a GObject released with g_object_unref().  Calls that take
 * a GError location fail with NULL, FALSE or a negative value and the error
 * set, in the KELM_ERROR domain, with one of the KelmErrorCode codes.
 *
 * A stream hands out filled buffers from a fixed pool; each one is owned by
 * the caller until it is given back with kelm_stream_buffer_unref().  The
 * stream's descriptor (kelm_stream_get_fd()) becomes readable when a filled
 * buffer is ready.  A frame is a view onto its buffer and is never released
 * by itself; its chunks point into the buffer's memory and stay valid until
 * the buffer is given back.
 */
#ifndef KELM_H
#define KELM_H

#include <glib-object.h>

G_BEGIN_DECLS

/* ---- Errors ------------------------------------------------------------ */

#define KELM_ERROR (kelm_error_quark())
GQuark kelm_error_quark(void);

typedef enum {
  KELM_ERROR_FAILED = 1,           /* generic failure */
  KELM_ERROR_INVALID_ARGUMENT = 2, /* a key or value the library refuses */
  KELM_ERROR_NOT_SUPPORTED = 3,    /* format, size or setting not supported */
  KELM_ERROR_NO_PERMISSION = 4,    /* the caller may not use this feature */
  KELM_ERROR_NOT_AVAILABLE = 5,    /* the feature does not exist here */
  KELM_ERROR_ACCESS_DENIED = 6,    /* resource held by another client */
  KELM_ERROR_IN_USE = 7,           /* resource in use */
  KELM_ERROR_NOT_FOUND = 8,        /* no such channel, input or profile */
  KELM_ERROR_IO = 9,               /* system call failed */
  KELM_ERROR_NO_MEMORY = 10,       /* out of memory */
  KELM_ERROR_INVALID_STATE = 11,   /* call not valid in the object's state */
  KELM_ERROR_NOT_STARTED = 12,     /* stream not started */
  KELM_ERROR_NO_BUFFER = 13,       /* no buffer ready yet: wait again */
  KELM_ERROR_UNKNOWN_BUFFER = 14,  /* buffer not held, or of another stream */
  KELM_ERROR_TIMEOUT = 15,         /* operation timed out */
  KELM_ERROR_BUSY = 16,            /* too many clients of the resource */
} KelmErrorCode;

/* ---- Format codes and frame types ------------------------------------- */

typedef enum {
  KELM_FORMAT_H264 = 0,
  KELM_FORMAT_H265 = 1,
  KELM_FORMAT_JPEG = 2,
  KELM_FORMAT_YUV = 3,
  KELM_FORMAT_AV1 = 10,
} KelmFormat;

typedef enum {
  KELM_FRAME_TYPE_NONE = 0,
  KELM_FRAME_TYPE_JPEG = 1,
  KELM_FRAME_TYPE_YUV = 2,
  KELM_FRAME_TYPE_H264_IDR = 4, /* H.264 key frames */
  KELM_FRAME_TYPE_H264_I = 5,
  KELM_FRAME_TYPE_H264_P = 6, /* H.264 delta frames */
  KELM_FRAME_TYPE_H264_B = 7,
  KELM_FRAME_TYPE_H265_IDR = 12, /* H.265 key frames */
  KELM_FRAME_TYPE_H265_I = 13,
  KELM_FRAME_TYPE_H265_P = 14, /* H.265 delta frames */
  KELM_FRAME_TYPE_H265_B = 15,
  KELM_FRAME_TYPE_AV1_KEY = 22,   /* AV1 key frame */
  KELM_FRAME_TYPE_AV1_INTER = 23, /* AV1 delta frames */
  KELM_FRAME_TYPE_AV1_SWITCH = 24,
} KelmFrameType;

/* ---- Maps -------------------------------------------------------------- */

/* A map of typed values by key.  Setting a key replaces its value (of any
 * type); strings are copied. */
#define KELM_TYPE_MAP (kelm_map_get_type())
G_DECLARE_FINAL_TYPE(KelmMap, kelm_map, KELM, MAP, GObject)

typedef enum {
  KELM_MAP_TYPE_NONE = 0, /* no such key */
  KELM_MAP_TYPE_UINT32,
  KELM_MAP_TYPE_BOOLEAN,
  KELM_MAP_TYPE_STRING,
  KELM_MAP_TYPE_DOUBLE,
} KelmMapType;

KelmMap *kelm_map_new(void);
void kelm_map_set_uint32(KelmMap *map, const gchar *key, guint32 value);
void kelm_map_set_boolean(KelmMap *map, const gchar *key, gboolean value);
void kelm_map_set_string(KelmMap *map, const gchar *key, const gchar *value);
void kelm_map_set_double(KelmMap *map, const gchar *key, gdouble value);
/* The getters give default_value when the key is absent or of another type. */
guint32 kelm_map_get_uint32(KelmMap *map, const gchar *key, guint32 default_value);
gboolean kelm_map_get_boolean(KelmMap *map, const gchar *key, gboolean default_value);
gdouble kelm_map_get_double(KelmMap *map, const gchar *key, gdouble default_value);
/* Owned by the map, valid until the key changes; default_value when the key
 * is absent; NULL with the error set when the key holds another type. */
const gchar *kelm_map_get_string(KelmMap *map, const gchar *key, const gchar *default_value,
                                 GError **error);
gboolean kelm_map_contains(KelmMap *map, const gchar *key);
KelmMapType kelm_map_get_value_type(KelmMap *map, const gchar *key);
/* TRUE when the key was present. */
gboolean kelm_map_remove(KelmMap *map, const gchar *key);
gboolean kelm_map_empty(KelmMap *map);
void kelm_map_clear(KelmMap *map);
/* Copies every key of source into destination, replacing what is there. */
void kelm_map_merge(KelmMap *destination, KelmMap *source);
guint kelm_map_size(KelmMap *map);
/* Calls func for every key, in ascending key order. */
typedef void (*KelmMapForeachFunc)(const gchar *key, KelmMapType type, gpointer user_data);
void kelm_map_foreach(KelmMap *map, KelmMapForeachFunc func, gpointer user_data);
/* A new copy of the map. */
KelmMap *kelm_map_copy(KelmMap *map);
/* Human readable form, "{ key: value, ... }"; free with g_free. */
gchar *kelm_map_to_string(KelmMap *map);

/* ---- Channels and inputs ---------------------------------------------- */

#define KELM_TYPE_CHANNEL (kelm_channel_get_type())
G_DECLARE_FINAL_TYPE(KelmChannel, kelm_channel, KELM, CHANNEL, GObject)

#define KELM_TYPE_INPUT (kelm_input_get_type())
G_DECLARE_FINAL_TYPE(KelmInput, kelm_input, KELM, INPUT, GObject)

KelmChannel *kelm_channel_get(guint number, GError **error);
guint kelm_channel_get_number(KelmChannel *channel);
/* The channel's current settings. */
KelmMap *kelm_channel_get_settings(KelmChannel *channel, GError **error);
/* Resolutions of the channel that answer the filter map ("format",
 * "default_video", "SAR", "select", "legacy", ...).  The result is a
 * resolution set: a 32-bit count, then count (width, height) pairs of 32-bit
 * values.  Free with g_free(). */
guint32 *kelm_channel_get_resolutions(KelmChannel *channel, KelmMap *filter, GError **error);
/* A named stream profile ("default") for a format: a map with keys such as
 * "rotation".  Failure is reported through the error. */
KelmMap *kelm_channel_get_stream_profile(KelmChannel *channel, const gchar *name, guint32 format,
                                         GError **error);
/* Description of the channel: "type" ("input", "view", "warp", "composite"). */
KelmMap *kelm_channel_get_info(KelmChannel *channel, GError **error);
/* Largest crop window of the channel, in pixels. */
gboolean kelm_channel_get_crop_max(KelmChannel *channel, guint32 *width, guint32 *height,
                                   GError **error);

KelmInput *kelm_input_new(guint number, GError **error);
/* Description of the input: "video_type" (uint32). */
KelmMap *kelm_input_get_info(KelmInput *input, GError **error);

/* ---- Streams, buffers, frames and chunks ------------------------------ */

#define KELM_TYPE_STREAM (kelm_stream_get_type())
G_DECLARE_FINAL_TYPE(KelmStream, kelm_stream, KELM, STREAM, GObject)

#define KELM_TYPE_BUFFER (kelm_buffer_get_type())
G_DECLARE_FINAL_TYPE(KelmBuffer, kelm_buffer, KELM, BUFFER, GObject)

/* A view onto a filled buffer; never released by itself. */
typedef struct _KelmFrame KelmFrame;

/* kelm_frame_take_chunk() status of a failed call. */
#define KELM_CHUNK_STATUS_ERROR G_MININT32

/* One chunk of a frame, returned by value. */
typedef struct {
  guint8 *data;  /* first byte, writable, valid until the buffer goes back */
  gsize size;    /* bytes; 0 = no further chunk */
  gint32 status; /* 0, or KELM_CHUNK_STATUS_ERROR with the error set */
  gint64 offset; /* position of data inside the buffer's descriptor */
} KelmChunk;

/* Creates a stream from a settings map ("channel", "format", "width", ...).
 * reserved must be NULL. */
KelmStream *kelm_stream_new(KelmMap *settings, gpointer reserved, GError **error);
/* Readable when a filled buffer is ready.  Owned by the stream: do not close
 * it.  Negative on failure. */
gint kelm_stream_get_fd(KelmStream *stream, GError **error);
guint32 kelm_stream_get_id(KelmStream *stream);
gboolean kelm_stream_start(KelmStream *stream, GError **error);
/* Information on the running stream: "width", "height" (uint32),
 * "framerate" (double), "rotation" (uint32), "horizontal_flip" (boolean);
 * where the camera tells them, "buffer_count" (uint32, the buffers of the
 * stream's pool) and "encoder_delay" (uint32, microseconds a frame may take
 * from its capture time until it is ready, beyond its frame period). */
KelmMap *kelm_stream_get_info(KelmStream *stream, GError **error);
/* Changes settings of a running stream ("framerate", "bitrate", ...). */
gboolean kelm_stream_set_settings(KelmStream *stream, KelmMap *settings, GError **error);
gboolean kelm_stream_force_key_frame(KelmStream *stream, GError **error);
/* The next filled buffer, or NULL with KELM_ERROR_NO_BUFFER when none is
 * ready yet. */
KelmBuffer *kelm_stream_get_buffer(KelmStream *stream, GError **error);
/* Gives a buffer back to its stream and sets *buffer to NULL. */
gboolean kelm_stream_buffer_unref(KelmStream *stream, KelmBuffer **buffer, GError **error);

/* NULL when the buffer has no frame. */
KelmFrame *kelm_buffer_get_frame(KelmBuffer *buffer);
/* Descriptor of the memory that holds the buffer's chunks; -1 on failure. */
gint kelm_buffer_get_fd(KelmBuffer *buffer);
/* TRUE when this buffer completes a temporal unit (AV1). */
gboolean kelm_buffer_is_complete(KelmBuffer *buffer);

guint32 kelm_frame_get_frame_type(KelmFrame *frame);
/* Bytes of header NAL units at the start of the first chunk; -1 when the
 * size is not known. */
gint32 kelm_frame_get_header_size(KelmFrame *frame);
/* Capture time in microseconds on CLOCK_MONOTONIC. */
guint64 kelm_frame_get_timestamp(KelmFrame *frame);
/* The same moment as UNIX time in microseconds. */
guint64 kelm_frame_get_custom_timestamp(KelmFrame *frame);
gboolean kelm_frame_shown(KelmFrame *frame);
/* The next chunk, in order; size 0 after the last one. */
KelmChunk kelm_frame_take_chunk(KelmFrame *frame, GError **error);

G_END_DECLS

#endif /* KELM_H */
