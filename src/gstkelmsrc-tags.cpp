/* The stream tags: the maximum bit rate by level, rotation, mirror, the
 * stream id and the transform matrices, pushed once per start. */
#include "gstkelmsrc-private.h"
#include "platform/video-transform-matrix.h"

/* ---- Stream tags --------------------------------------------------------- */

/* MaxBR in units of 1000 bit/s by level: H.264 by level_idc (Table A-1),
 * H.265 by general_level_idc / 3 (Main tier).  Each ends with a zero row
 * that the search includes; a level not listed gives kUnlistedMaxBitrate. */
struct LevelMaxBitrate {
  // The key that the lookup compares; 0 marks the end row, so a key of 0 matches that row and
  // gives 0 instead of the fallback.
  guint8 level;
  guint max_bitrate;
};

static constexpr LevelMaxBitrate h264_max_bitrates[] = {
    {10, 64},     {11, 192},    {12, 384},    {13, 768},    {20, 2000},   {21, 4000},  {22, 4000},
    {30, 10000},  {31, 14000},  {32, 20000},  {40, 20000},  {41, 50000},  {42, 50000}, {50, 135000},
    {51, 240000}, {52, 240000}, {60, 240000}, {61, 480000}, {62, 800000}, {0, 0},
};

static constexpr LevelMaxBitrate h265_max_bitrates[] = {
    {10, 128},   {20, 1500},  {21, 3000},  {30, 6000},  {31, 10000},  {40, 12000},  {41, 20000},
    {50, 25000}, {51, 40000}, {52, 60000}, {60, 60000}, {61, 120000}, {62, 240000}, {0, 0},
};

/* H.265 High tier, from level 4 on (general_level_idc / 3); below, the
 * Main tier table holds. */
static constexpr LevelMaxBitrate h265_high_tier_max_bitrates[] = {
    {40, 30000},  {41, 50000},  {50, 100000}, {51, 160000}, {52, 240000},
    {60, 240000}, {61, 480000}, {62, 800000}, {0, 0},
};

static constexpr guint kUnlistedMaxBitrate = 50000;

// N is deduced from the array passed by reference, so the loop covers the whole table with no
// separate length. The first matching row wins.
template <gsize N>
static constexpr guint lookup_max_bitrate(const LevelMaxBitrate (&table)[N], guint8 key) {
  for (const auto &row : table)
    if (row.level == key) return row.max_bitrate;
  return kUnlistedMaxBitrate;
}

// The cast keeps only the low eight bits of the level: 0x100 + 62 is looked up as 62 and gives
// 800000.
static constexpr guint h264_level_max_bitrate(guint level) {
  return lookup_max_bitrate(h264_max_bitrates, static_cast<guint8>(level));
}

// The cast comes before the division, and the division drops the remainder: 123 / 3 gives key 41
// and 20000, and 125 finds the same row.
static constexpr guint h265_level_max_bitrate(guint level) {
  return lookup_max_bitrate(h265_max_bitrates, static_cast<guint8>(level) / 3);
}

// The split is made on the divided key: 93 / 3 = 31 takes the Main tier's 10000, 120 / 3 = 40
// takes 30000 here. Keys below 40 never reach the High tier table, so its lack of low levels does
// not turn into the fallback value.
static constexpr guint h265_high_tier_max_bitrate(guint level) {
  return static_cast<guint8>(level) / 3 < 40
             ? h265_level_max_bitrate(level)
             : lookup_max_bitrate(h265_high_tier_max_bitrates, static_cast<guint8>(level) / 3);
}
static_assert(h265_high_tier_max_bitrate(120) == 30000 && h265_high_tier_max_bitrate(93) == 10000);

// The sizes include the zero row of each table, so adding or removing a level means changing these
// numbers too.
static_assert(G_N_ELEMENTS(h264_max_bitrates) == 20 && G_N_ELEMENTS(h265_max_bitrates) == 14);
// Level 9 has no row, so its 50000 is the fallback, while level 41 gets the same number from its
// own row.
static_assert(h264_level_max_bitrate(41) == 50000 && h264_level_max_bitrate(9) == 50000);
static_assert(h264_level_max_bitrate(0x100 + 62) == 800000);
static_assert(h265_level_max_bitrate(123) == 20000 && h265_level_max_bitrate(186) == 240000);
// 2 / 3 is 0, which finds the zero row: the result is 0, not the fallback.
static_assert(h265_level_max_bitrate(2) == 0);

/* Adds "transform" (the stream's matrix) and "sensor-transform" (the
 * sensor's) as far as the channel has them.  FALSE after posting an error. */
static gboolean add_transform_tag(GstKELMSrc *self, GstTagList *list, guint tag_rotation,
                                  gboolean tag_mirror) {
  GstKELMSrcPrivate *priv = self->priv;
  /* The channel the stream was made on, 0 already taken as 1. */
  KelmChannel *channel_obj = priv->stream_state.channel;
  const guint channel = priv->stream_state.channel_number;
  gint resolution_width, resolution_height;
  {
    // The lock covers just the copy of the size, which serves below when the stream's info has no
    // width or height of its own.
    ObjectLock lock(self);
    resolution_width = priv->stream_state.width;
    resolution_height = priv->stream_state.height;
  }

  // One error variable serves the library calls below. Each branch that finds it set returns
  // before the next call, so it is NULL again whenever it is passed on; a new call must keep to
  // that.
  g_autoptr(GError) error = nullptr;
  guint32 crop_max_width = 0, crop_max_height = 0;
  if (!kelm_channel_get_crop_max(channel_obj, &crop_max_width, &crop_max_height, &error)) {
    // A failure that left no error counts as code 0, which matches neither exception below and
    // ends in the posted error.
    const gint code = error ? error->code : 0;
    // TRUE without a matrix lets the caller still push the bit rate, rotation and mirror tags; a
    // missing permission is treated the same way, with a log line.
    if (code == KELM_ERROR_NOT_AVAILABLE) return TRUE;
    if (code == KELM_ERROR_NO_PERMISSION || code == KELM_ERROR_ACCESS_DENIED) {
      g_log(nullptr, G_LOG_LEVEL_WARNING, "Skipping transform matrix, user lacks permission.");
      return TRUE;
    }
    kelm_src_post_message(self, KELM_SITE, GST_MESSAGE_ERROR, GST_RESOURCE_ERROR,
                          GST_RESOURCE_ERROR_READ, 0, KELM_ERROR_DEBUG,
                          "error reading max crop from kelm channel: %s",
                          error ? error->message : "unknown error");
    return FALSE;
  }

  const guint32 stream_width =
      kelm_map_get_uint32(priv->stream_state.info, "width", resolution_width);
  const guint32 stream_height =
      kelm_map_get_uint32(priv->stream_state.info, "height", resolution_height);

  g_autoptr(KelmMap) profile =
      kelm_channel_get_stream_profile(channel_obj, "default", priv->running.format, &error);
  if (error) {
    kelm_src_post_message(self, KELM_SITE, GST_MESSAGE_ERROR, GST_RESOURCE_ERROR,
                          GST_RESOURCE_ERROR_READ, 0, KELM_ERROR_DEBUG,
                          "error get stream profile from kelm channel: %s", error->message);
    return FALSE;
  }
  // Without a rotation in the profile the tag's own is used, so the matrix calculation gets the
  // same value for both.
  const guint32 profile_rotation = kelm_map_get_uint32(profile, "rotation", tag_rotation);

  g_autoptr(KelmMap) info = kelm_channel_get_info(channel_obj, &error);
  if (error) {
    kelm_src_post_message(self, KELM_SITE, GST_MESSAGE_ERROR, GST_RESOURCE_ERROR,
                          GST_RESOURCE_ERROR_READ, 0, KELM_ERROR_DEBUG,
                          "error get info from kelm channel: %s", error->message);
    return FALSE;
  }
  const gchar *channel_type = kelm_map_get_string(info, "type", nullptr, nullptr);

  /* Inputs whose video is already in sensor orientation (types 1 and 2). */
  gint input_flag = 1;
  g_autoptr(KelmInput) input = nullptr;
  g_autoptr(KelmMap) input_info = nullptr;
  if (g_strcmp0(channel_type, "input") == 0) {
    // The channel number doubles as the input number. If this call fails, the info call is skipped
    // and its error is handled by the shared check below.
    input = kelm_input_new(channel, &error);
    if (input) input_info = kelm_input_get_info(input, &error);
    if (input_info) {
      // An input that does not tell its video type counts as 0 and keeps the flag at 1, as do
      // channels that are not inputs.
      const guint32 video_type = kelm_map_get_uint32(input_info, "video_type", 0);
      input_flag = video_type == 1 || video_type == 2 ? 0 : 1;
    }
    if (error) {
      kelm_src_post_message(self, KELM_SITE, GST_MESSAGE_ERROR, GST_RESOURCE_ERROR,
                            GST_RESOURCE_ERROR_READ, 0, KELM_ERROR_DEBUG,
                            "error get kelm input: %s", error->message);
      return FALSE;
    }
  }

  // Both operands are converted before dividing; integer division would turn 1920 / 1080 into 1.
  const gdouble sensor_aspect = gdouble(crop_max_width) / gdouble(crop_max_height);
  const gdouble stream_aspect = gdouble(stream_width) / gdouble(stream_height);
  // The two matrices differ only in stream_flag, 1 for the stream's and 0 for the sensor's. The
  // tag list copies the string, so the local one can be freed on return.
  auto add_matrix = [&](const gchar *tag, gint stream_flag) {
    g_autofree gchar *matrix =
        video_transform_matrix_calculate(profile_rotation, tag_rotation, tag_mirror ? 1 : 0,
                                         stream_flag, input_flag, sensor_aspect, stream_aspect);
    gst_tag_list_add(list, GST_TAG_MERGE_APPEND, tag, matrix, NULL);
  };
  // A composite channel gets neither matrix, since the condition below does not name it either. A
  // NULL type still gets "transform", because g_strcmp0 accepts NULL.
  if (g_strcmp0(channel_type, "composite") != 0) add_matrix("transform", 1);
  // A view gets the sensor's matrix only on channel 1: a view on channel 2 has "transform" alone.
  if (g_strcmp0(channel_type, "input") == 0 || g_strcmp0(channel_type, "warp") == 0 ||
      (g_strcmp0(channel_type, "view") == 0 && channel <= 1))
    add_matrix("sensor-transform", 0);
  return TRUE;
}

/* Builds the stream's tag list and pushes it downstream; OK clears
 * tags_pending.  Every failure but flushing posts an error naming it. */
GstFlowReturn gst_kelm_src_push_stream_tags(GstKELMSrc *self) {
  GstKELMSrcPrivate *priv = self->priv;
  guint bitrate_max, rotation;
  gboolean mirror;
  {
    // The properties are copied together under the lock, so one tag list never mixes values from
    // before and after a change.
    ObjectLock lock(self);
    bitrate_max = priv->props.bitrate_max;
    rotation = priv->props.rotation;
    mirror = priv->props.mirror;
  }

  g_autoptr(GstTagList) list = gst_tag_list_new_empty();
  if (priv->running.format == KELM_FORMAT_H264 || priv->running.format == KELM_FORMAT_H265) {
    // Checked before the lookup, where level 0 would find the zero row and announce a maximum of
    // 0.
    if (priv->stream_state.level == 0) {
      kelm_src_post_message(self, KELM_SITE, GST_MESSAGE_ERROR, GST_STREAM_ERROR,
                            GST_STREAM_ERROR_FORMAT, KELM_NO_DETAILS, nullptr,
                            "the camera's %s stream has level 0: no maximum bit rate for its tags",
                            priv->running.format == KELM_FORMAT_H264 ? "H.264" : "H.265");
      return GST_FLOW_ERROR;
    }
    const guint level = priv->stream_state.level;
    guint max = priv->running.format == KELM_FORMAT_H264 ? h264_level_max_bitrate(level)
                : priv->stream_state.high_tier           ? h265_high_tier_max_bitrate(level)
                                                         : h265_level_max_bitrate(level);
    // The property can only lower the level's limit, and 0 leaves it alone. It is compared in
    // units of 1000 bit/s: H.264 level 41 gives 50000, a property of 8000 makes that 8000, and the
    // tag says 8000000.
    if (bitrate_max != 0 && max >= bitrate_max) max = bitrate_max;
    gst_tag_list_add(list, GST_TAG_MERGE_APPEND, GST_TAG_MAXIMUM_BITRATE, max * 1000, NULL);
  }

  // G_MAXUINT32 stands for a missing entry, because 0 is a valid rotation and must not be replaced
  // by the property.
  guint tag_rotation = kelm_map_get_uint32(priv->stream_state.info, "rotation", G_MAXUINT32);
  if (tag_rotation == G_MAXUINT32) tag_rotation = rotation;
  const gboolean tag_mirror =
      kelm_map_contains(priv->stream_state.info, "horizontal_flip")
          ? kelm_map_get_boolean(priv->stream_state.info, "horizontal_flip", FALSE)
          : mirror;
  // The arguments are variadic, so nothing converts them to the tag's type; the cast gives the id
  // the width of a guint.
  gst_tag_list_add(list, GST_TAG_MERGE_APPEND, "rotation", tag_rotation, "mirror", tag_mirror,
                   "stream-id", static_cast<guint>(kelm_stream_get_id(priv->running.stream)), NULL);

  if (!add_transform_tag(self, list, tag_rotation, tag_mirror)) return GST_FLOW_ERROR;

  GST_DEBUG_OBJECT(self, "stream tags: %" GST_PTR_FORMAT, list);
  GstPad *pad = GST_BASE_SRC_PAD(self);
  // The event takes over the list, which is NULL here afterwards, so the log line has to come
  // before. On the earlier error returns the list is still owned here and is freed.
  if (!gst_pad_push_event(pad, gst_event_new_tag(g_steal_pointer(&list)))) {
    if (GST_PAD_IS_FLUSHING(pad)) return GST_FLOW_FLUSHING;
    kelm_src_post_message(self, KELM_SITE, GST_MESSAGE_ERROR, GST_STREAM_ERROR,
                          GST_STREAM_ERROR_FAILED, KELM_NO_DETAILS, nullptr,
                          "downstream refused the stream tags");
    return GST_FLOW_ERROR;
  }
  // Reached only after a successful push, so a flush or an error leaves the tags marked as still
  // to be sent.
  priv->stream_state.tags_pending = FALSE;
  return GST_FLOW_OK;
}
