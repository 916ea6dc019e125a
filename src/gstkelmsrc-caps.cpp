/* What the stream itself tells about its caps and buffers: codec fields of
 * the configuration record, the raw video description, durations and the
 * raw picture's plane layout. */
#include "gstkelmsrc-caps.h"

#include <gst/video/video.h>

#include "codecdata.h"

/* ---- Caps fields ----------------------------------------------------------- */

namespace {

/* Pixel aspect ratio of the camera's sizes.  With "square-pixel" left alone
 * or TRUE the camera scales to square pixels; "square-pixel" FALSE lets it
 * keep the analogue standard-definition sampling, whose pixels are those of
 * ITU-R BT.601 at 4:3 (625 lines: 12/11, 525 lines: 10/11). */
struct AnalogueSize {
  gint width, height, par_n, par_d;
};
constexpr AnalogueSize kAnalogueSizes[] = {
    {720, 576, 12, 11}, {704, 576, 12, 11}, {352, 576, 24, 11}, {352, 288, 12, 11},
    {720, 480, 10, 11}, {704, 480, 10, 11}, {352, 480, 20, 11}, {352, 240, 10, 11},
};

void pixel_aspect_ratio(GstKELMSrc *self, gint width, gint height, gint *par_n, gint *par_d) {
  GstKELMSrcPrivate *priv = self->priv;
  gboolean auto_sar;
  {
    ObjectLock lock(self);
    auto_sar = kelm_map_contains(priv->props.settings, "SAR") && !priv->props.square_pixel;
  }
  *par_n = *par_d = 1;
  if (!auto_sar) return;
  for (const AnalogueSize &size : kAnalogueSizes) {
    if (size.width == width && size.height == height) {
      *par_n = size.par_n;
      *par_d = size.par_d;
      return;
    }
  }
}

/* The camera gives limited-range pictures, BT.709 from 720 lines on (as its
 * encoders signal them), BT.601 below. */
const gchar *raw_colorimetry(gint height) {
  return height >= 720 ? GST_VIDEO_COLORIMETRY_BT709 : GST_VIDEO_COLORIMETRY_BT601;
}

/* Reads the size from caps, writes the fields into fields. */
void add_raw_fields(GstKELMSrc *self, GstCaps *caps, GstCaps *fields) {
  const GstStructure *s = gst_caps_get_structure(caps, 0);
  gint width = 0, height = 0;
  gst_structure_get_int(s, "width", &width);
  gst_structure_get_int(s, "height", &height);
  gint par_n, par_d;
  pixel_aspect_ratio(self, width, height, &par_n, &par_d);
  gst_caps_set_simple(fields, "pixel-aspect-ratio", GST_TYPE_FRACTION, par_n, par_d, "colorimetry",
                      G_TYPE_STRING, raw_colorimetry(height), "interlace-mode", G_TYPE_STRING,
                      "progressive", nullptr);
}

} /* namespace */

void gst_kelm_src_caps_add_stream_fields(GstKELMSrc *self, GstCaps *caps) {
  KelmSrcStreamState &state = self->priv->stream_state;
  GstBuffer *record = state.codec_data;
  if (gst_caps_is_empty(caps) || gst_caps_is_any(caps)) return;

  /* The fields are gathered in simple caps (pbutils wants them so) and then
   * set on every structure. */
  g_autoptr(GstCaps) fields =
      gst_caps_new_empty_simple(gst_structure_get_name(gst_caps_get_structure(caps, 0)));
  gboolean with_codec_data = FALSE;
  switch (self->priv->running.format) {
    case KELM_FORMAT_H264:
    case KELM_FORMAT_H265:
      if (!record) break;
      codec_data_h26x_set_caps(record, self->priv->running.format == KELM_FORMAT_H264, fields);
      with_codec_data = state.length_prefixed_avc || state.length_prefixed_hvc1;
      break;
    case KELM_FORMAT_AV1:
      if (!record) break;
      codec_data_av1_set_caps(record, fields);
      with_codec_data = TRUE;
      break;
    case KELM_FORMAT_YUV: add_raw_fields(self, caps, fields); break;
    default: break;
  }
  if (with_codec_data) gst_caps_set_simple(fields, "codec_data", GST_TYPE_BUFFER, record, nullptr);

  const GstStructure *add = gst_caps_get_structure(fields, 0);
  for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
    GstStructure *s = gst_caps_get_structure(caps, i);
    /* byte-stream carries no record; a stale one from earlier caps goes */
    if (!with_codec_data) gst_structure_remove_field(s, "codec_data");
    for (gint f = 0; f < gst_structure_n_fields(add); ++f) {
      const gchar *name = gst_structure_nth_field_name(add, guint(f));
      gst_structure_set_value(s, name, gst_structure_get_value(add, name));
    }
  }
}

void gst_kelm_src_caps_refresh(GstKELMSrc *self) {
  /* Caps that wait for the record get the fields when the negotiation sends
   * them; the current ones may be an earlier stream's. */
  if (self->priv->stream_state.caps_due) return;
  g_autoptr(GstCaps) current = gst_pad_get_current_caps(GST_BASE_SRC_PAD(self));
  if (!current) return;
  GstCaps *caps = gst_caps_copy_nth(current, 0);
  gst_kelm_src_caps_add_stream_fields(self, caps);
  if (gst_caps_is_strictly_equal(caps, current)) {
    gst_caps_unref(caps);
    return;
  }
  GST_DEBUG_OBJECT(self, "stream caps now %" GST_PTR_FORMAT, caps);
  gst_pad_push_event(GST_BASE_SRC_PAD(self), gst_event_new_caps(caps));
  gst_kelm_src_caps_sent(self);
  gst_caps_unref(caps);
}

/* ---- Buffers ------------------------------------------------------------- */

void gst_kelm_src_caps_sent(GstKELMSrc *self) {
  g_atomic_int_set(&self->priv->stream_state.buffer_caps_stale, TRUE);
}

GstCaps *gst_kelm_src_buffer_caps(GstKELMSrc *self) {
  KelmSrcStreamState &state = self->priv->stream_state;
  if (!g_atomic_int_compare_and_exchange(&state.buffer_caps_stale, TRUE, FALSE))
    return state.buffer_caps;
  GstCaps *current = gst_pad_get_current_caps(GST_BASE_SRC_PAD(self));
  if (current == state.buffer_caps) {
    if (current) gst_caps_unref(current);
    return current;
  }
  gst_caps_take(&state.buffer_caps, current);
  state.duration = GST_CLOCK_TIME_NONE;
  g_clear_pointer(&state.video_info, gst_video_info_free);
  if (!current || gst_caps_is_empty(current)) return current;
  const GstStructure *s = gst_caps_get_structure(current, 0);
  gint numerator = 0, denominator = 1;
  if (gst_structure_get_fraction(s, "framerate", &numerator, &denominator) && numerator > 0 &&
      denominator > 0)
    state.duration = gst_util_uint64_scale_int(GST_SECOND, denominator, numerator);
  if (gst_structure_has_name(s, "video/x-raw")) {
    GstVideoInfo *info = gst_video_info_new_from_caps(current);
    if (info) state.video_info = info;
  }
  return current;
}

void gst_kelm_src_caps_cache_clear(KelmSrcStreamState *state) {
  gst_clear_caps(&state->buffer_caps);
  g_clear_pointer(&state->video_info, gst_video_info_free);
}

GstBuffer *gst_kelm_src_add_video_meta(GstKELMSrc *self, GstBuffer *out,
                                       const KelmPlaneChunks &chunks) {
  if (!self->priv->stream_state.video_info) return out;
  const GstVideoInfo &info = *self->priv->stream_state.video_info;

  /* Either one chunk per plane, or all planes in one chunk with the same
   * stride, each plane right after the rows of the one before. */
  const guint planes = GST_VIDEO_INFO_N_PLANES(&info);
  gsize offset[GST_VIDEO_MAX_PLANES] = {};
  gint stride[GST_VIDEO_MAX_PLANES] = {};
  auto rows = [&info](guint plane) {
    return gsize(GST_VIDEO_INFO_COMP_HEIGHT(&info, plane)); /* NV12, GRAY8: plane = component */
  };
  auto row_bytes = [&info](guint plane) {
    return gsize(GST_VIDEO_INFO_COMP_WIDTH(&info, plane)) *
           GST_VIDEO_INFO_COMP_PSTRIDE(&info, plane);
  };
  if (chunks.count == planes) {
    gsize at = 0;
    for (guint p = 0; p < planes; ++p) {
      const gsize size = chunks.size[p];
      offset[p] = at;
      if (rows(p) == 0 || size / rows(p) < row_bytes(p) || size / rows(p) > G_MAXINT) return out;
      stride[p] = gint(size / rows(p));
      at += size;
    }
  } else if (chunks.count == 1) {
    gsize all_rows = 0;
    for (guint p = 0; p < planes; ++p) all_rows += rows(p);
    const gsize size = gst_buffer_get_size(out);
    if (all_rows == 0 || size / all_rows > G_MAXINT) return out;
    const gsize common = size / all_rows;
    gsize at = 0;
    for (guint p = 0; p < planes; ++p) {
      if (common < row_bytes(p)) return out;
      offset[p] = at;
      stride[p] = gint(common);
      at += common * rows(p);
    }
  } else {
    GST_LOG_OBJECT(self, "raw frame of %u chunks for %u planes: no video meta", chunks.count,
                   planes);
    return out;
  }
  gst_buffer_add_video_meta_full(out, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_INFO_FORMAT(&info),
                                 GST_VIDEO_INFO_WIDTH(&info), GST_VIDEO_INFO_HEIGHT(&info), planes,
                                 offset, stride);

  bool default_layout = true;
  for (guint p = 0; p < planes; ++p)
    default_layout &= offset[p] == GST_VIDEO_INFO_PLANE_OFFSET(&info, p) &&
                      stride[p] == GST_VIDEO_INFO_PLANE_STRIDE(&info, p);
  if (default_layout || self->priv->stream_state.video_meta_downstream) return out;

  /* Downstream would read the rows at the default stride: copy them there. */
  GstBuffer *copy = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&info), nullptr);
  GstVideoFrame from, to;
  gboolean copied = FALSE;
  if (copy && gst_video_frame_map(&from, &info, out, GST_MAP_READ)) {
    if (gst_video_frame_map(&to, &info, copy, GST_MAP_WRITE)) {
      copied = gst_video_frame_copy(&to, &from);
      gst_video_frame_unmap(&to);
    }
    gst_video_frame_unmap(&from);
  }
  if (!copied) {
    GST_WARNING_OBJECT(self, "raw frame not copied into the default layout");
    if (copy) gst_buffer_unref(copy);
    return out;
  }
  GST_LOG_OBJECT(self, "downstream reads no video meta: frame copied into the default layout");
  gst_buffer_copy_into(copy, out, GST_BUFFER_COPY_FLAGS, 0, 0);
  gst_buffer_add_video_meta(copy, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_INFO_FORMAT(&info),
                            GST_VIDEO_INFO_WIDTH(&info), GST_VIDEO_INFO_HEIGHT(&info));
  gst_buffer_unref(out);
  return copy;
}

gboolean gst_kelm_src_decide_allocation(GstBaseSrc *element, GstQuery *query) {
  GstKELMSrc *self = GST_KELM_SRC(element);
  self->priv->stream_state.video_meta_downstream =
      gst_query_find_allocation_meta(query, GST_VIDEO_META_API_TYPE, nullptr);
  GST_DEBUG_OBJECT(self, "downstream reads video metas: %d",
                   self->priv->stream_state.video_meta_downstream);
  return parent_class->decide_allocation(element, query);
}
