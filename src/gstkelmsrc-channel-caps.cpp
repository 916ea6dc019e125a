/* What the channel gives, as caps: the answer to the caps query once the
 * channel is known, and what the negotiation chooses from.
 *
 * The channel is asked through its resolution lookup: for each format of
 * the pad template, the sizes it lists (the empty resolution text answers
 * all of them, the first being the channel's default); a format it lacks
 * answers none.  A channel that scales freely answers a size it does not
 * list with that size, so one such size is asked too.  Sizes are listed in
 * the sensor's orientation and turned here when the stream is rotated by a
 * quarter, since caps describe the picture as it leaves the element.
 *
 * Locks: everything here runs under the object lock, which the channel
 * object and the cached answer share.
 */
#include <string.h>

#include <utility>
#include <vector>

#include "gstkelmsrc-private.h"

namespace {

struct FormatName {
  const char *caps_name;
  KelmFormat format;
};

/* Caps structure name to library format. */
constexpr FormatName format_names[] = {
    {"video/x-h264", KELM_FORMAT_H264}, {"video/x-h265", KELM_FORMAT_H265},
    {"video/x-av1", KELM_FORMAT_AV1},   {"image/jpeg", KELM_FORMAT_JPEG},
    {"video/x-raw", KELM_FORMAT_YUV},
};

/* The rotation setting that stands for "the channel's default profile". */
constexpr guint ROTATION_OF_PROFILE = G_MAXUINT;

struct Size {
  gint width, height;
};

/* The resolution set the channel answers for a format and a resolution
 * text: the same filter as the fixation's lookup.  FALSE when the library
 * fails (the answer is then not known). */
bool channel_sizes(KelmChannel *channel, KelmMap *settings, gboolean square_pixel, gint format,
                   const gchar *text, std::vector<Size> &sizes) {
  g_autoptr(KelmMap) filter = kelm_map_new();
  kelm_map_set_uint32(filter, "format", guint32(format));
  kelm_map_set_string(filter, "default_video", "PAL");
  if (kelm_map_contains(settings, "SAR"))
    kelm_map_set_string(filter, "SAR", square_pixel ? "square" : "auto");
  kelm_map_set_string(filter, "select", "legacy");
  kelm_map_set_string(filter, "legacy", text);
  g_autoptr(GError) error = nullptr;
  g_autofree guint32 *set = kelm_channel_get_resolutions(channel, filter, &error);
  if (!set) {
    GST_DEBUG("format %d: no resolutions: %s", format, error ? error->message : "?");
    return false;
  }
  sizes.clear();
  for (guint32 i = 0; i < set[0]; ++i)
    sizes.push_back({gint(set[1 + 2 * i]), gint(set[2 + 2 * i])});
  return true;
}

/* Whether the stream of a format is turned by a quarter: the "rotation"
 * setting, or the channel's default profile. */
bool quarter_turn(KelmChannel *channel, guint rotation, gint format) {
  if (rotation == ROTATION_OF_PROFILE) {
    g_autoptr(GError) error = nullptr;
    g_autoptr(KelmMap) profile =
        kelm_channel_get_stream_profile(channel, "default", format, &error);
    rotation = profile && !error ? kelm_map_get_uint32(profile, "rotation", 0) : 0;
  }
  return rotation == 90 || rotation == 270;
}

/* Sets the size fields of a structure: fixed values, or stepped ranges up
 * to the given size. */
void set_size(GstStructure *s, Size size, bool turn) {
  const gint width = turn ? size.height : size.width;
  const gint height = turn ? size.width : size.height;
  gst_structure_set(s, "width", G_TYPE_INT, width, "height", G_TYPE_INT, height, nullptr);
}

void set_even_ranges(GstStructure *s, Size largest, bool turn) {
  const gint width = turn ? largest.height : largest.width;
  const gint height = turn ? largest.width : largest.height;
  GValue range = G_VALUE_INIT;
  g_value_init(&range, GST_TYPE_INT_RANGE);
  gst_value_set_int_range_step(&range, 2, width - width % 2, 2);
  gst_structure_set_value(s, "width", &range);
  gst_value_set_int_range_step(&range, 2, height - height % 2, 2);
  gst_structure_set_value(s, "height", &range);
  g_value_unset(&range);
}

Size largest_of(const std::vector<Size> &sizes) {
  Size largest = sizes.front();
  for (const Size &size : sizes)
    if (gint64(size.width) * size.height > gint64(largest.width) * largest.height) largest = size;
  return largest;
}

/* A channel that scales freely answers an even size it does not list, just
 * below its largest, with that size. */
bool scales_freely(KelmChannel *channel, KelmMap *settings, gboolean square_pixel, gint format,
                   Size largest) {
  const Size probe{largest.width - 2 - largest.width % 2, largest.height - 2 - largest.height % 2};
  if (probe.width < 2 || probe.height < 2) return false;
  g_autofree gchar *text = g_strdup_printf("%dx%d", probe.width, probe.height);
  std::vector<Size> answer;
  return channel_sizes(channel, settings, square_pixel, format, text, answer) &&
         answer.size() == 1 && answer[0].width == probe.width && answer[0].height == probe.height;
}

/* The channel's frame rate, as its information gives it; 0 when not. */
gdouble channel_framerate(KelmChannel *channel) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(KelmMap) info = kelm_channel_get_info(channel, &error);
  if (!info || kelm_map_get_value_type(info, "framerate") != KELM_MAP_TYPE_DOUBLE) return 0.0;
  return kelm_map_get_double(info, "framerate", 0.0);
}

/* The pad template's structures as the channel gives them.  A format whose
 * lookup fails keeps its template structure. */
GstCaps *compute_channel_caps(GstKELMSrcPrivate *priv, GstCaps *templ, guint rotation,
                              gdouble framerate) {
  KelmChannel *channel = priv->lookup.channel;
  KelmMap *settings = priv->props.settings;
  const gboolean square_pixel = priv->props.square_pixel;
  GstCaps *caps = gst_caps_new_empty();
  for (guint i = 0; i < gst_caps_get_size(templ); ++i) {
    const GstStructure *t = gst_caps_get_structure(templ, i);
    const gint format = kelm_format_of_caps_name(gst_structure_get_name(t));
    std::vector<Size> sizes;
    if (format < 0 || !channel_sizes(channel, settings, square_pixel, format, "", sizes)) {
      gst_caps_append_structure(caps, gst_structure_copy(t));
      continue;
    }
    if (sizes.empty()) continue; /* not a format of this channel */
    const bool turn = quarter_turn(channel, rotation, format);
    auto given = [&](auto set) {
      GstStructure *s = gst_structure_copy(t);
      set(s);
      if (framerate > 0.0) {
        gint n, d;
        gst_util_double_to_fraction(framerate, &n, &d);
        gst_structure_set(s, "framerate", GST_TYPE_FRACTION_RANGE, 0, 1, n, d, nullptr);
      }
      gst_caps_append_structure(caps, s);
    };
    for (const Size &size : sizes) given([&](GstStructure *s) { set_size(s, size, turn); });
    const Size largest = largest_of(sizes);
    if (scales_freely(channel, settings, square_pixel, format, largest))
      given([&](GstStructure *s) { set_even_ranges(s, largest, turn); });
  }
  return caps;
}

} /* namespace */

gint kelm_format_of_caps_name(const gchar *name) {
  for (const FormatName &entry : format_names)
    if (g_strcmp0(entry.caps_name, name) == 0) return entry.format;
  return -1;
}

GstCaps *gst_kelm_src_channel_caps(GstKELMSrc *self, gdouble *framerate) {
  GstKELMSrcPrivate *priv = self->priv;
  g_autoptr(GstCaps) templ = gst_pad_get_pad_template_caps(GST_BASE_SRC_PAD(self));
  ObjectLock lock(self);
  if (framerate) *framerate = 0.0;
  /* No library call for an element that was never started. */
  if (!priv->lookup.channel && GST_STATE(self) == GST_STATE_NULL) return nullptr;
  const guint rotation = kelm_map_contains(priv->props.settings, "rotation")
                             ? kelm_map_get_uint32(priv->props.settings, "rotation", 0)
                             : ROTATION_OF_PROFILE;
  KelmSrcChannelCaps &cache = priv->channel_caps;
  if (!cache.caps || cache.channel != priv->props.channel || cache.rotation != rotation) {
    g_autoptr(GError) error = nullptr;
    if (!get_kelm_channel(priv, &error)) {
      GST_DEBUG_OBJECT(self, "no channel to ask: %s", error ? error->message : "?");
      return nullptr;
    }
    gst_caps_replace(&cache.caps, nullptr);
    cache.framerate = channel_framerate(priv->lookup.channel);
    cache.caps = compute_channel_caps(priv, templ, rotation, cache.framerate);
    cache.channel = priv->props.channel;
    cache.rotation = rotation;
    GST_DEBUG_OBJECT(self, "the channel gives %" GST_PTR_FORMAT, cache.caps);
  }
  if (framerate) *framerate = cache.framerate;
  return gst_caps_ref(cache.caps);
}

void gst_kelm_src_forget_channel_caps(GstKELMSrc *self) {
  ObjectLock lock(self);
  gst_caps_replace(&self->priv->channel_caps.caps, nullptr);
}

GstCaps *gst_kelm_src_get_caps(GstBaseSrc *element, GstCaps *filter) {
  GstCaps *caps = gst_kelm_src_channel_caps(GST_KELM_SRC(element), nullptr);
  if (!caps) caps = gst_pad_get_pad_template_caps(GST_BASE_SRC_PAD(element));
  if (filter) {
    GstCaps *both = gst_caps_intersect_full(filter, caps, GST_CAPS_INTERSECT_FIRST);
    gst_caps_unref(caps);
    caps = both;
  }
  return caps;
}
