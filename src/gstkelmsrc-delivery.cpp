/* Frame delivery: waiting for a library buffer, AV1 temporal-unit assembly,
 * timestamps and segments, and the stream tags pushed once per start. */
#include <cerrno>
#include <utility>

#include "framewrap.h"
#include "platform/video-transform-matrix.h"

/* ---- Acquisition --------------------------------------------------------- */

/* Waits until the stream hands out a filled buffer and takes it with its
 * frame.  OK: both set, the caller owns *buffer.  FLUSHING: unlocked,
 * nothing posted.  ERROR: posted, nothing left to release. */
static GstFlowReturn get_kelm_buffer_and_frame(GstKELMSrc *self, KelmBuffer **buffer,
                                               KelmFrame **frame) {
  GstKELMSrcPrivate *priv = self->priv;
  for (;;) {
    if (gst_poll_wait(priv->poll, GST_CLOCK_TIME_NONE) == -1) {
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
    if (!*buffer) *buffer = kelm_stream_get_buffer(priv->stream, &error);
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

/* ---- Timestamps ---------------------------------------------------------- */

/* Monolith mode: the capture time itself, with a segment of the element's own
 * sent once per start that maps it to running time. */
static GstClockTime monolith_timestamp(GstKELMSrc *self, GstClockTime capture) {
  GstKELMSrcPrivate *priv = self->priv;
  if (!priv->segment_sent) {
    g_autoptr(GstClock) clock = gst_element_get_clock(GST_ELEMENT(self));
    /* With base time 0 running time equals capture time; otherwise running
     * time starts at 0 with this buffer. */
    const GstClockTime start =
        clock && gst_element_get_base_time(GST_ELEMENT(self)) == 0 ? 0 : capture;
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    segment.start = start;
    segment.time = start;
    {
      ObjectLock lock(self);
      segment.stop = GST_BASE_SRC(self)->segment.stop;
    }
    GST_DEBUG_OBJECT(self, "own segment from %" GST_TIME_FORMAT, GST_TIME_ARGS(start));
    gst_base_src_new_segment(GST_BASE_SRC(self), &segment);
    priv->segment_sent = TRUE;
  }
  return capture;
}

/* Default mode: the running time of the moment of capture. */
static GstClockTime running_time_of_capture(GstKELMSrc *self, GstClockTime capture) {
  GstClockTime base, now;
  {
    g_autoptr(GstClock) clock = gst_element_get_clock(GST_ELEMENT(self));
    if (!clock) return GST_CLOCK_TIME_NONE;
    base = gst_element_get_base_time(GST_ELEMENT(self));
    now = gst_clock_get_time(clock);
  }
  /* How long ago the frame was captured; wraps when it lies ahead. */
  const GstClockTime age = gst_clock_get_time(self->priv->system_clock) - capture;
  if (now == GST_CLOCK_TIME_NONE) return GST_CLOCK_TIME_NONE;
  const GstClockTime running = now - base;
  return age >= running ? 0 : running - age;
}

/* ---- Stream tags --------------------------------------------------------- */

/* MaxBR in units of 1000 bit/s by level: H.264 by level_idc (Table A-1),
 * H.265 by general_level_idc / 3 (Main tier).  Each ends with a zero row
 * that the search includes; a level not listed gives kUnlistedMaxBitrate. */
struct LevelMaxBitrate {
  guint8 level;
  guint max_bitrate;
};

static constexpr LevelMaxBitrate h264_max_bitrates[] = {
    {10, 64},      {11, 192},     {12, 384},     {13, 768},     {20, 2000},
    {21, 4000},    {22, 4000},    {30, 10000},   {31, 14000},   {32, 20000},
    {40, 20000},   {41, 50000},   {42, 50000},   {50, 135000},  {51, 240000},
    {52, 240000},  {60, 240000},  {61, 480000},  {62, 800000},  {0, 0},
};

static constexpr LevelMaxBitrate h265_max_bitrates[] = {
    {10, 128},    {20, 1500},   {21, 3000},    {30, 6000},    {31, 10000},
    {40, 12000},  {41, 20000},  {50, 25000},   {51, 40000},   {52, 60000},
    {60, 60000},  {61, 120000}, {62, 240000},  {0, 0},
};

static constexpr guint kUnlistedMaxBitrate = 50000;

template <gsize N>
static constexpr guint lookup_max_bitrate(const LevelMaxBitrate (&table)[N], guint8 key) {
  for (const auto &row : table)
    if (row.level == key) return row.max_bitrate;
  return kUnlistedMaxBitrate;
}

static constexpr guint h264_level_max_bitrate(guint level) {
  return lookup_max_bitrate(h264_max_bitrates, static_cast<guint8>(level));
}

static constexpr guint h265_level_max_bitrate(guint level) {
  return lookup_max_bitrate(h265_max_bitrates, static_cast<guint8>(level) / 3);
}

static_assert(G_N_ELEMENTS(h264_max_bitrates) == 20 && G_N_ELEMENTS(h265_max_bitrates) == 14);
static_assert(h264_level_max_bitrate(41) == 50000 && h264_level_max_bitrate(9) == 50000);
static_assert(h264_level_max_bitrate(0x100 + 62) == 800000);
static_assert(h265_level_max_bitrate(123) == 20000 && h265_level_max_bitrate(186) == 240000);
static_assert(h265_level_max_bitrate(2) == 0);

/* Adds "transform" (the stream's matrix) and "sensor-transform" (the
 * sensor's) as far as the channel has them.  FALSE after posting an error. */
static gboolean add_transform_tag(GstKELMSrc *self, GstTagList *list, guint tag_rotation,
                                  gboolean tag_mirror) {
  GstKELMSrcPrivate *priv = self->priv;
  guint channel;
  gint resolution_width, resolution_height;
  {
    ObjectLock lock(self);
    channel = priv->channel;
    resolution_width = priv->resolution_width;
    resolution_height = priv->resolution_height;
  }

  g_autoptr(GError) error = nullptr;
  guint32 crop_max_width = 0, crop_max_height = 0;
  if (!kelm_channel_get_crop_max(priv->channel_obj, &crop_max_width, &crop_max_height,
                                 &error)) {
    const gint code = error ? error->code : 0;
    if (code == KELM_ERROR_NOT_AVAILABLE) return TRUE;
    if (code == KELM_ERROR_NO_PERMISSION || code == KELM_ERROR_ACCESS_DENIED) {
      g_log(nullptr, G_LOG_LEVEL_WARNING, "Skipping transform matrix, user lacks permission.");
      return TRUE;
    }
    KELM_ERROR_POST(self, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_READ, KELM_ERROR_DEBUG, 0,
                    "error reading max crop from kelm channel: %s",
                    error ? error->message : "unknown error");
    return FALSE;
  }

  const guint32 stream_width =
      kelm_map_get_uint32(priv->stream_info, "width", resolution_width);
  const guint32 stream_height =
      kelm_map_get_uint32(priv->stream_info, "height", resolution_height);

  g_autoptr(KelmMap) profile =
      kelm_channel_get_stream_profile(priv->channel_obj, "default", priv->format, &error);
  if (error) {
    KELM_ERROR_POST(self, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_READ, KELM_ERROR_DEBUG, 0,
                    "error get stream profile from kelm channel: %s", error->message);
    return FALSE;
  }
  const guint32 profile_rotation = kelm_map_get_uint32(profile, "rotation", tag_rotation);

  g_autoptr(KelmMap) info = kelm_channel_get_info(priv->channel_obj, &error);
  if (error) {
    KELM_ERROR_POST(self, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_READ, KELM_ERROR_DEBUG, 0,
                    "error get info from kelm channel: %s", error->message);
    return FALSE;
  }
  const gchar *channel_type = kelm_map_get_string(info, "type", nullptr, nullptr);

  /* Inputs whose video is already in sensor orientation (types 1 and 2). */
  gint input_flag = 1;
  g_autoptr(KelmInput) input = nullptr;
  g_autoptr(KelmMap) input_info = nullptr;
  if (g_strcmp0(channel_type, "input") == 0) {
    input = kelm_input_new(channel, &error);
    if (input) input_info = kelm_input_get_info(input, &error);
    if (input_info) {
      const guint32 video_type = kelm_map_get_uint32(input_info, "video_type", 0);
      input_flag = video_type == 1 || video_type == 2 ? 0 : 1;
    }
    if (error) {
      KELM_ERROR_POST(self, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_READ, KELM_ERROR_DEBUG, 0,
                      "error get kelm input: %s", error->message);
      return FALSE;
    }
  }

  const gdouble sensor_aspect = gdouble(crop_max_width) / gdouble(crop_max_height);
  const gdouble stream_aspect = gdouble(stream_width) / gdouble(stream_height);
  auto add_matrix = [&](const gchar *tag, gint stream_flag) {
    g_autofree gchar *matrix = video_transform_matrix_calculate(
        profile_rotation, tag_rotation, tag_mirror ? 1 : 0, stream_flag, input_flag,
        sensor_aspect, stream_aspect);
    gst_tag_list_add(list, GST_TAG_MERGE_APPEND, tag, matrix, NULL);
  };
  if (g_strcmp0(channel_type, "composite") != 0) add_matrix("transform", 1);
  if (g_strcmp0(channel_type, "input") == 0 || g_strcmp0(channel_type, "warp") == 0 ||
      (g_strcmp0(channel_type, "view") == 0 && channel <= 1))
    add_matrix("sensor-transform", 0);
  return TRUE;
}

/* Builds the stream's tag list and pushes it downstream; TRUE clears
 * tags_pending. */
static gboolean push_stream_tags(GstKELMSrc *self) {
  GstKELMSrcPrivate *priv = self->priv;
  guint bitrate_max, rotation;
  gboolean mirror;
  {
    ObjectLock lock(self);
    bitrate_max = priv->bitrate_max;
    rotation = priv->rotation;
    mirror = priv->mirror;
  }

  g_autoptr(GstTagList) list = gst_tag_list_new_empty();
  if (priv->format == KELM_FORMAT_H264 || priv->format == KELM_FORMAT_H265) {
    if (priv->level == 0) {
      GST_WARNING_OBJECT(self, "no level known, no stream tags");
      return FALSE;
    }
    guint max = priv->format == KELM_FORMAT_H264 ? h264_level_max_bitrate(priv->level)
                                                 : h265_level_max_bitrate(priv->level);
    if (bitrate_max != 0 && max >= bitrate_max) max = bitrate_max;
    gst_tag_list_add(list, GST_TAG_MERGE_APPEND, GST_TAG_MAXIMUM_BITRATE, max * 1000, NULL);
  }

  guint tag_rotation = kelm_map_get_uint32(priv->stream_info, "rotation", G_MAXUINT32);
  if (tag_rotation == G_MAXUINT32) tag_rotation = rotation;
  const gboolean tag_mirror = kelm_map_contains(priv->stream_info, "horizontal_flip")
                                  ? kelm_map_get_boolean(priv->stream_info, "horizontal_flip",
                                                         FALSE)
                                  : mirror;
  gst_tag_list_add(list, GST_TAG_MERGE_APPEND, "rotation", tag_rotation, "mirror", tag_mirror,
                   "stream-id", static_cast<guint>(kelm_stream_get_id(priv->stream)), NULL);

  if (!add_transform_tag(self, list, tag_rotation, tag_mirror)) return FALSE;

  GST_DEBUG_OBJECT(self, "stream tags: %" GST_PTR_FORMAT, list);
  if (!gst_pad_push_event(GST_BASE_SRC_PAD(self), gst_event_new_tag(g_steal_pointer(&list)))) {
    GST_WARNING_OBJECT(self, "tag event refused");
    return FALSE;
  }
  priv->tags_pending = FALSE;
  return TRUE;
}

/* ---- create -------------------------------------------------------------- */

GstFlowReturn gst_kelm_src_create(GstBaseSrc *element, guint64 offset, guint size,
                                  GstBuffer **buf) {
  GstKELMSrc *self = GST_KELM_SRC(element);
  GstKELMSrcPrivate *priv = self->priv;

  g_autoptr(GstBuffer) out = nullptr;
  KelmBuffer *current = nullptr;
  KelmFrame *frame = nullptr;
  GstFlowReturn ret = acquire_frame_buffer(self, &out, &current, &frame);
  if (ret != GST_FLOW_OK) return ret;

  if (priv->format == KELM_FORMAT_AV1) {
    GST_LOG_OBJECT(self, "AV1 frame shown: %d", kelm_frame_shown(frame));
    ret = assemble_temporal_unit(self, &out, current, &frame);
    if (ret != GST_FLOW_OK) return ret;
  }

  if (priv->tags_pending && !push_stream_tags(self)) return GST_FLOW_ERROR;

  gboolean monolith;
  {
    ObjectLock lock(self);
    monolith = priv->monolith_timestamp_mode;
  }
  const GstClockTime capture = kelm_frame_get_timestamp(frame) * 1000;
  GST_BUFFER_PTS(out) =
      monolith ? monolith_timestamp(self, capture) : running_time_of_capture(self, capture);
  gst_buffer_add_reference_timestamp_meta(out, priv->timestamp_caps,
                                          kelm_frame_get_custom_timestamp(frame) * 1000,
                                          GST_CLOCK_TIME_NONE);
  GST_LOG_OBJECT(self, "buffer %" GST_PTR_FORMAT, out);
  *buf = g_steal_pointer(&out);
  return GST_FLOW_OK;
}
