/* Negotiation and stream start of kelmsrc.
 *
 * The element has no set_caps of its own: all of its negotiation work is
 * done in the GstBaseSrc fixate slot.  With no caps on the source pad yet
 * it turns the offered caps and the user's settings into a stream map,
 * creates and starts the library stream and completes the caps from what
 * the stream reports; on a later negotiation it updates the running stream.
 *
 * Locks: the new-stream fixation holds the object lock while it reads the
 * property mirrors and reads and edits `settings`; the running stream's lock
 * is taken for every write of `running` and around the calls on the stream.  The
 * two are never held together, and neither is held while an element error
 * is posted (posting takes the object lock).
 */
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "gstkelmsrc-caps.h"

namespace {

/* ---- Element errors ----------------------------------------------------- */

/* What an element error carries besides its domain, code and text. */
enum class Details {
  NONE,       /* an own check failed: text only */
  ERROR_CODE, /* debug "KELM Error", "kelm-error-code" = the library's code */
  ZERO,       /* debug "KELM Error", "kelm-error-code" = 0 */
};

struct ErrorKind {
  const char *text;    /* the whole text, or the prefix of the quoted message */
  bool quotes_message; /* the error location's message follows `text` */
  GQuark (*domain)(void);
  gint code;
  bool busy_is_resource; /* library codes 6, 7, 16 give RESOURCE / BUSY */
  Details details;
};

enum Failure {
  FAILURE_NONE,
  /* new-stream fixation */
  FAILURE_CHANNEL,
  FAILURE_CHANNEL_SETTINGS,
  FAILURE_FORMAT,
  FAILURE_RATE_CONTROL,
  FAILURE_PROFILE,
  FAILURE_RESOLUTION,
  /* stream start */
  FAILURE_STREAM_NEW,
  FAILURE_STREAM_FD,
  FAILURE_POLL_ADD,
  FAILURE_POLL_READ,
  FAILURE_STREAM_START,
  FAILURE_STREAM_INFO,
  /* running-stream update */
  FAILURE_UPDATE_FRAMERATE,
  FAILURE_UPDATE_SETTINGS,
  FAILURE_UPDATE_SHARED_FRAMERATE,
  /* no caps of the offer can be given */
  FAILURE_NOTHING_FITS,
  N_FAILURES
};

constexpr ErrorKind error_kinds[] = {
    /* FAILURE_NONE */
    {nullptr, false, nullptr, 0, false, Details::NONE},

    /* New-stream fixation.  The channel errors tell a busy channel from one
     * that cannot be read; a failed profile query carries code 0. */
    {"could not get kelm channel: ", true, gst_resource_error_quark, GST_RESOURCE_ERROR_READ, true,
     Details::ERROR_CODE},
    {"could not get kelm channel settings: ", true, gst_resource_error_quark,
     GST_RESOURCE_ERROR_READ, true, Details::ERROR_CODE},
    {"could not get format", false, gst_stream_error_quark, GST_STREAM_ERROR_FAILED, false,
     Details::NONE},
    {"could not set up rate control: ", true, gst_stream_error_quark, GST_STREAM_ERROR_FAILED,
     false, Details::NONE},
    {"error get stream profile from kelm channel: ", true, gst_resource_error_quark,
     GST_RESOURCE_ERROR_READ, false, Details::ZERO},
    {"could not set up resolution: ", true, gst_stream_error_quark, GST_STREAM_ERROR_FAILED, false,
     Details::NONE},

    /* Stream start.  Creating, starting and querying the stream report the
     * library's own message; a busy resource is told apart. */
    {"", true, gst_stream_error_quark, GST_STREAM_ERROR_FORMAT, true, Details::ERROR_CODE},
    {"failed to get fd for stream: ", true, gst_resource_error_quark, GST_RESOURCE_ERROR_OPEN_READ,
     false, Details::ERROR_CODE},
    {"failed to add fd to fdset", false, gst_resource_error_quark, GST_RESOURCE_ERROR_FAILED, false,
     Details::NONE},
    {"failed to control fd for readability", false, gst_resource_error_quark,
     GST_RESOURCE_ERROR_FAILED, false, Details::NONE},
    {"", true, gst_stream_error_quark, GST_STREAM_ERROR_FORMAT, true, Details::ERROR_CODE},
    {"", true, gst_stream_error_quark, GST_STREAM_ERROR_FORMAT, true, Details::ERROR_CODE},

    /* Running-stream update. */
    {"fps setting of a wrong type", false, gst_core_error_quark, GST_CORE_ERROR_FAILED, false,
     Details::ZERO},
    {"could not update settings, reason: ", true, gst_resource_error_quark,
     GST_RESOURCE_ERROR_SETTINGS, false, Details::ERROR_CODE},
    /* A shared stream is never asked: its rate is not ours to change. */
    {"", true, gst_core_error_quark, GST_CORE_ERROR_NEGOTIATION, false, Details::NONE},
    /* The text names what was asked and what the channel gives. */
    {"", true, gst_core_error_quark, GST_CORE_ERROR_NEGOTIATION, false, Details::NONE},
};
static_assert(G_N_ELEMENTS(error_kinds) == N_FAILURES, "one row per failure");

/* Posts one element error of the table from site.  Called with no lock of
 * the element held. */
void post_error(GstKELMSrc *self, KelmSite site, Failure failure, const GError *error) {
  const ErrorKind &kind = error_kinds[failure];
  GQuark domain = kind.domain();
  gint code = kind.code;
  if (kind.busy_is_resource && error && kelm_code_is_busy(error->code)) {
    domain = GST_RESOURCE_ERROR;
    code = GST_RESOURCE_ERROR_BUSY;
  }
  gint kelm_code = KELM_NO_DETAILS;
  if (kind.details != Details::NONE)
    kelm_code = kind.details == Details::ERROR_CODE && error ? error->code : 0;
  kelm_src_post_message(self, site, GST_MESSAGE_ERROR, domain, code, kelm_code,
                        kelm_code == KELM_NO_DETAILS ? nullptr : KELM_ERROR_DEBUG, "%s%s",
                        kind.text, kind.quotes_message && error ? error->message : "");
}

/* ---- Caps values -------------------------------------------------------- */

bool value_fixed(const GstStructure *s, const gchar *field) {
  const GValue *value = gst_structure_get_value(s, field);
  return value && gst_value_is_fixed(value);
}

/* Width and height both fixed (the height does not matter when the width
 * is open). */
bool size_fixed(const GstStructure *s) {
  return value_fixed(s, "width") && value_fixed(s, "height");
}

/* Sets the caps size and the two resolution fields from the stream
 * information. */
void take_size_from_stream(GstKELMSrcPrivate *priv, GstStructure *s) {
  const gint width = kelm_map_get_uint32(priv->stream_state.info, "width", 0);
  const gint height = kelm_map_get_uint32(priv->stream_state.info, "height", 0);
  gst_structure_set(s, "width", G_TYPE_INT, width, "height", G_TYPE_INT, height, nullptr);
  priv->stream_state.width = width;
  priv->stream_state.height = height;
}

gdouble fraction_to_double(gint numerator, gint denominator) {
  return static_cast<gdouble>(numerator) / static_cast<gdouble>(denominator);
}

/* ---- Format ------------------------------------------------------------- */

/* The library's raw subformat: the pad template offers NV12 and GRAY8. */
const gchar *raw_subformat(const GstStructure *s) {
  return g_strcmp0(gst_structure_get_string(s, "format"), "NV12") == 0 ? "NV12" : "Y800";
}

/* ---- Rate control ------------------------------------------------------- */

/* kelm_map_get_uint32 default that means "never set"; "bitrate-priority"
 * nothing stores it too, and so counts as not set. */
constexpr guint32 KEY_UNSET = G_MAXUINT32;

/* Rate-control keys that are meaningless without "rc.mode". */
constexpr const char *rate_control_keys[] = {
    "rc.max_bitrate", "rc.prio", "abr.target_bitrate", "abr.max_bitrate", "abr.retention_time",
};

/* "rc.mode" value to the key whose value becomes "bitrate". */
struct ModeBitrate {
  guint32 mode;
  const char *key;
};
constexpr ModeBitrate mode_bitrates[] = {
    {2, "rc.max_bitrate"},  /* mbr */
    {3, "abr.max_bitrate"}, /* abr */
};

/* Rewrites the stream map: "bitrate" from the mode's maximum, the two
 * maximum keys removed.  The user's `settings` stay as set, so each start
 * works the bit rate out afresh from the mode it runs in. */
gboolean apply_rate_control(KelmMap *map, GError **error) {
  const guint32 mode = kelm_map_get_uint32(map, "rc.mode", KEY_UNSET);
  if (mode == KEY_UNSET) {
    for (const char *key : rate_control_keys) {
      if (kelm_map_get_uint32(map, key, KEY_UNSET) != KEY_UNSET) {
        g_set_error_literal(error, GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED,
                            "Some rate control properties were set, but not "
                            "bitrate-mode.");
        return FALSE;
      }
    }
  }
  for (const ModeBitrate &entry : mode_bitrates) {
    if (entry.mode != mode) continue;
    const guint32 bitrate = kelm_map_get_uint32(map, entry.key, KEY_UNSET);
    if (bitrate != KEY_UNSET) kelm_map_set_uint32(map, "bitrate", bitrate);
  }
  kelm_map_remove(map, "rc.max_bitrate");
  kelm_map_remove(map, "abr.max_bitrate");
  return TRUE;
}

/* ---- Stream format ------------------------------------------------------ */

/* Stream formats whose buffers carry length prefixes instead of start codes;
 * every other text ("byte-stream", "obu-stream") means neither. */
struct LengthPrefixed {
  const char *stream_format;
  gboolean avc;
  gboolean hvc1;
};
constexpr LengthPrefixed length_prefixed_formats[] = {
    {"avc", TRUE, FALSE},
    {"hvc1", FALSE, TRUE},
};

constexpr guint32 BUFFER_ACCESS_LENGTH_PREFIXED = 257;

void set_stream_format(GstKELMSrcPrivate *priv, const gchar *text) {
  priv->stream_state.length_prefixed_avc = FALSE;
  priv->stream_state.length_prefixed_hvc1 = FALSE;
  for (const LengthPrefixed &entry : length_prefixed_formats) {
    if (strcmp(entry.stream_format, text) != 0) continue;
    priv->stream_state.length_prefixed_avc = entry.avc;
    priv->stream_state.length_prefixed_hvc1 = entry.hvc1;
    kelm_map_set_uint32(priv->stream_state.stream_settings, "buffer.access",
                        BUFFER_ACCESS_LENGTH_PREFIXED);
  }
}

/* Applies the caps' stream-format; of a list, the first entry wins and the
 * caps are fixed to it.  No stream-format (JPEG, raw) leaves the flags of
 * an earlier negotiation alone. */
void apply_stream_format(GstKELMSrcPrivate *priv, GstStructure *s) {
  const GValue *value = gst_structure_get_value(s, "stream-format");
  if (!value) return;
  if (gst_value_is_fixed(value)) {
    if (const gchar *text = gst_structure_get_string(s, "stream-format"))
      set_stream_format(priv, text);
    return;
  }
  g_autofree gchar *first = g_value_dup_string(gst_value_list_get_value(value, 0));
  set_stream_format(priv, first);
  gst_structure_fixate_field_string(s, "stream-format", first);
}

/* ---- Geometry ----------------------------------------------------------- */

/* Two uint32 keys of a map that count only together. */
struct KeyPair {
  bool set;
  guint32 first, second;
};

KeyPair read_pair(KelmMap *map, const char *first, const char *second) {
  if (!kelm_map_contains(map, first) || !kelm_map_contains(map, second)) return {false, 0, 0};
  return {true, kelm_map_get_uint32(map, first, KEY_UNSET),
          kelm_map_get_uint32(map, second, KEY_UNSET)};
}

/* A crop width or height of 0 is no crop ("crop-width=0 crop-height=0" are
 * the defaults written out). */
bool crop_size_empty(KelmMap *map) {
  return (kelm_map_contains(map, "crop.width") && kelm_map_get_uint32(map, "crop.width", 0) == 0) ||
         (kelm_map_contains(map, "crop.height") && kelm_map_get_uint32(map, "crop.height", 0) == 0);
}

KeyPair read_crop_size(KelmMap *map) {
  if (crop_size_empty(map)) return {false, 0, 0};
  return read_pair(map, "crop.width", "crop.height");
}

/* Properties and caps describe the picture as it leaves the element, the
 * stream map describes it before the rotation: on a quarter turn widths and
 * heights, and x and y, trade places. */
struct StreamMapWriter {
  KelmMap *map;
  bool quarter_turn;

  void put(const char *first_key, const char *second_key, guint32 first, guint32 second) const {
    kelm_map_set_uint32(map, first_key, quarter_turn ? second : first);
    kelm_map_set_uint32(map, second_key, quarter_turn ? first : second);
  }
};

/* The picture size, crop window and crop position of the stream map.
 * Called with the object lock held. */
Failure apply_geometry(GstKELMSrcPrivate *priv, const GstStructure *s, gint format,
                       GError **error) {
  KelmMap *settings = priv->props.settings;
  const bool caps_size_fixed = size_fixed(s);
  const bool resolution_requested = priv->props.resolution != nullptr;
  const KeyPair position = read_pair(settings, "crop.x", "crop.y");
  const KeyPair crop = read_crop_size(settings);

  /* Nothing to place: the crop keys reach the stream map as merged. */
  if (!caps_size_fixed && !resolution_requested && !(crop.set && position.set)) return FAILURE_NONE;

  /* Failure is told by the error alone. */
  g_autoptr(KelmMap) profile =
      kelm_channel_get_stream_profile(priv->lookup.channel, "default", format, error);
  if (*error) return FAILURE_PROFILE;

  guint32 rotation = 0;
  if (kelm_map_contains(settings, "rotation"))
    rotation = kelm_map_get_uint32(settings, "rotation", 0);
  else if (profile)
    rotation = kelm_map_get_uint32(profile, "rotation", 0);
  const StreamMapWriter stream_map{priv->stream_state.stream_settings,
                                   rotation == 90 || rotation == 270};

  if (caps_size_fixed) {
    const gint width = g_value_get_int(gst_structure_get_value(s, "width"));
    const gint height = g_value_get_int(gst_structure_get_value(s, "height"));
    /* The caps size is the size of the pictures; a crop window, when set,
     * is the part of the sensor they show. */
    GST_DEBUG("geometry: caps size %dx%d, crop window %ux%u", width, height,
              crop.set ? crop.first : 0, crop.set ? crop.second : 0);
    stream_map.put("width", "height", width, height);
    if (crop.set) stream_map.put("crop.width", "crop.height", crop.first, crop.second);
    priv->stream_state.width = width;
    priv->stream_state.height = height;
  } else if (resolution_requested) {
    /* A successful read of "validated-resolution" already looked it up. */
    if (priv->lookup.validated) {
      priv->stream_state.width = priv->lookup.width;
      priv->stream_state.height = priv->lookup.height;
    } else if (!get_kelm_resolution(priv->lookup.channel, priv->props.resolution,
                                    kelm_map_contains(settings, "SAR"), priv->props.square_pixel,
                                    format, &priv->stream_state.width, &priv->stream_state.height,
                                    error)) {
      return FAILURE_RESOLUTION;
    }
    GST_DEBUG("geometry: resolution %dx%d", priv->stream_state.width, priv->stream_state.height);
    /* The library's resolution is never turned. */
    kelm_map_set_uint32(priv->stream_state.stream_settings, "width", priv->stream_state.width);
    kelm_map_set_uint32(priv->stream_state.stream_settings, "height", priv->stream_state.height);
    if (crop.set) stream_map.put("crop.width", "crop.height", crop.first, crop.second);
  } else {
    GST_DEBUG("geometry: crop window %ux%u only", crop.first, crop.second);
    stream_map.put("crop.width", "crop.height", crop.first, crop.second);
  }
  if (position.set) stream_map.put("crop.x", "crop.y", position.first, position.second);
  return FAILURE_NONE;
}

/* ---- Choosing what to negotiate ----------------------------------------- */

/* The caps of one structure (a copy). */
GstCaps *caps_of(const GstStructure *s) {
  GstCaps *caps = gst_caps_new_empty();
  gst_caps_append_structure(caps, gst_structure_copy(s));
  return caps;
}

bool accepts(GstCaps *caps, const GstStructure *s) {
  g_autoptr(GstCaps) one = caps_of(s);
  return gst_caps_can_intersect(caps, one);
}

/* Fixes a string field that is a list to its first entry: downstream's
 * preference. */
void fixate_first_string(GstStructure *s, const gchar *field) {
  const GValue *value = gst_structure_get_value(s, field);
  if (!value || !GST_VALUE_HOLDS_LIST(value) || gst_value_list_get_size(value) == 0) return;
  const GValue *first = gst_value_list_get_value(value, 0);
  if (!G_VALUE_HOLDS_STRING(first)) return;
  g_autofree gchar *text = g_value_dup_string(first);
  gst_structure_fixate_field_string(s, field, text);
}

/* What decides the format of a structure: its name and its "format" and
 * "stream-format" (the first entry of a list). */
GstStructure *format_of(const GstStructure *s) {
  GstStructure *format = gst_structure_new_empty(gst_structure_get_name(s));
  for (const char *field : {"format", "stream-format"}) {
    const GValue *value = gst_structure_get_value(s, field);
    if (!value) continue;
    gst_structure_set_value(format, field, value);
    fixate_first_string(format, field);
  }
  return format;
}

/* The structure of an int field's value nearest to target: the value, a
 * range (with its step) or the nearest entry of a list. */
bool nearest_int(const GValue *value, gint target, gint *out) {
  if (!value) return false;
  if (G_VALUE_HOLDS_INT(value)) {
    *out = g_value_get_int(value);
    return true;
  }
  if (GST_VALUE_HOLDS_INT_RANGE(value)) {
    const gint min = gst_value_get_int_range_min(value);
    const gint max = gst_value_get_int_range_max(value);
    const gint step = MAX(gst_value_get_int_range_step(value), 1);
    const gint64 steps = (gint64(CLAMP(target, min, max)) - min + step / 2) / step;
    gint64 v = min + steps * step;
    if (v > max) v -= step;
    *out = gint(v);
    return true;
  }
  if (GST_VALUE_HOLDS_LIST(value)) {
    bool found = false;
    for (guint i = 0; i < gst_value_list_get_size(value); ++i) {
      const GValue *entry = gst_value_list_get_value(value, i);
      if (!G_VALUE_HOLDS_INT(entry)) continue;
      const gint v = g_value_get_int(entry);
      if (!found || ABS(gint64(v) - target) < ABS(gint64(*out) - target)) *out = v;
      found = true;
    }
    return found;
  }
  return false;
}

/* The size of a structure nearest to the channel's default: a fixed size as
 * it stands; an open one nearest in width, with the default's shape. */
bool nearest_size(const GstStructure *s, gint default_width, gint default_height, gint *width,
                  gint *height) {
  const GValue *w = gst_structure_get_value(s, "width");
  const GValue *h = gst_structure_get_value(s, "height");
  if (value_fixed(s, "height") && !value_fixed(s, "width")) {
    if (!nearest_int(h, default_height, height)) return false;
    return nearest_int(w, gint(gint64(*height) * default_width / default_height), width);
  }
  if (!nearest_int(w, default_width, width)) return false;
  return nearest_int(h, gint(gint64(*width) * default_height / default_width), height);
}

/* The sizes the channel lists for a format, as fixed structures of what it
 * gives, in its order (the first is its default). */
std::vector<std::pair<gint, gint>> listed_sizes(GstCaps *given, const GstStructure *format) {
  std::vector<std::pair<gint, gint>> sizes;
  g_autoptr(GstCaps) wanted = caps_of(format);
  for (guint i = 0; i < gst_caps_get_size(given); ++i) {
    const GstStructure *g = gst_caps_get_structure(given, i);
    gint width, height;
    if (gst_structure_get_int(g, "width", &width) && gst_structure_get_int(g, "height", &height) &&
        accepts(wanted, g))
      sizes.emplace_back(width, height);
  }
  return sizes;
}

GstStructure *with_size(const GstStructure *s, gint width, gint height) {
  GstStructure *sized = gst_structure_copy(s);
  gst_structure_set(sized, "width", G_TYPE_INT, width, "height", G_TYPE_INT, height, nullptr);
  return sized;
}

/* A short account of caps for a message: "video/x-h264 640x480 320x240;
 * image/jpeg any even size up to 640x480". */
gchar *describe(GstCaps *caps) {
  GString *text = g_string_new(nullptr);
  std::string last;
  for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
    const GstStructure *s = gst_caps_get_structure(caps, i);
    g_autoptr(GstStructure) format = format_of(s);
    g_autofree gchar *name = gst_structure_to_string(format);
    if (last != name) g_string_append_printf(text, "%s%s", last.empty() ? "" : "; ", name);
    last = name;
    gint width, height;
    const GValue *w = gst_structure_get_value(s, "width");
    const GValue *h = gst_structure_get_value(s, "height");
    if (gst_structure_get_int(s, "width", &width) && gst_structure_get_int(s, "height", &height))
      g_string_append_printf(text, " %dx%d", width, height);
    else if (w && h && GST_VALUE_HOLDS_INT_RANGE(w) && GST_VALUE_HOLDS_INT_RANGE(h))
      g_string_append_printf(text, " sizes up to %dx%d", gst_value_get_int_range_max(w),
                             gst_value_get_int_range_max(h));
  }
  return g_string_free(text, FALSE);
}

void post_nothing_fits(GstKELMSrc *self, GstCaps *asked, GstCaps *given) {
  g_autofree gchar *asked_text = gst_caps_to_string(asked);
  g_autofree gchar *given_text = describe(given);
  guint channel;
  {
    ObjectLock lock(self);
    channel = self->priv->props.channel ? self->priv->props.channel : 1;
  }
  g_autoptr(GError) error = g_error_new(
      GST_CORE_ERROR, GST_CORE_ERROR_NEGOTIATION,
      "channel %u gives nothing that downstream accepts: asked for %s; the channel gives %s",
      channel, asked_text, given_text);
  post_error(self, KELM_SITE, FAILURE_NOTHING_FITS, error);
}

/* The structure downstream has for a format, completed by what the channel
 * gives in it but for the size: open sizes stay open. */
GstStructure *as_downstream_has_it(GstCaps *downstream, GstCaps *given,
                                   const GstStructure *format) {
  for (guint i = 0; i < gst_caps_get_size(downstream); ++i) {
    g_autoptr(GstStructure) d =
        gst_structure_intersect(gst_caps_get_structure(downstream, i), format);
    if (!d) continue;
    for (guint j = 0; j < gst_caps_get_size(given); ++j) {
      g_autoptr(GstStructure) g = gst_structure_copy(gst_caps_get_structure(given, j));
      gst_structure_remove_fields(g, "width", "height", nullptr);
      if (GstStructure *both = gst_structure_intersect(d, g)) return both;
    }
  }
  return nullptr;
}

/* The size nearest to the channel's default (the first it lists) that both
 * the offer and the channel accept, on the offered structure it comes
 * from: a size the channel lists when one fits, else one it scales to.
 * NULL when there is none. */
GstStructure *nearest_given_size(GstCaps *same, GstCaps *given, gint default_width,
                                 gint default_height) {
  GstStructure *chosen = nullptr;
  for (const bool listed : {true, false}) {
    gint64 best_distance = G_MAXINT64;
    for (guint i = 0; i < gst_caps_get_size(same); ++i) {
      const GstStructure *f = gst_caps_get_structure(same, i);
      if (size_fixed(f) != listed) continue;
      gint width, height;
      if (!nearest_size(f, default_width, default_height, &width, &height)) continue;
      const gint64 distance =
          ABS(gint64(width) - default_width) + ABS(gint64(height) - default_height);
      if (distance >= best_distance) continue;
      g_autoptr(GstStructure) sized = with_size(f, width, height);
      if (!accepts(given, sized)) continue;
      best_distance = distance;
      if (chosen) gst_structure_free(chosen);
      chosen = g_steal_pointer(&sized);
    }
    if (chosen) return chosen;
  }
  return nullptr;
}

/* An open rate that excludes the channel's own is fixed to the nearest it
 * allows; one that holds it is the stream's to fill. */
void fixate_rate_near(GstStructure *s, gdouble framerate) {
  const GValue *rate = gst_structure_get_value(s, "framerate");
  if (framerate <= 0.0 || !rate || gst_value_is_fixed(rate)) return;
  gint n, d;
  gst_util_double_to_fraction(framerate, &n, &d);
  GValue channel_rate = G_VALUE_INIT;
  g_value_init(&channel_rate, GST_TYPE_FRACTION);
  gst_value_set_fraction(&channel_rate, n, d);
  if (!gst_value_intersect(nullptr, rate, &channel_rate))
    gst_structure_fixate_field_nearest_fraction(s, "framerate", n, d);
  g_value_unset(&channel_rate);
}

/* Chooses the one structure to negotiate.  Structures whose format the
 * channel does not give are dropped; of what remains, downstream's first
 * decides the format.  When downstream accepts every size the channel lists
 * the size stays as downstream has it (open sizes are the stream's to
 * fill); otherwise it is fixed to the size nearest to the channel's default
 * that both accept.  NULL after posting when nothing fits. */
GstCaps *choose_structure(GstKELMSrc *self, GstCaps *offer, GstCaps *downstream) {
  gdouble framerate = 0.0;
  g_autoptr(GstCaps) given = gst_kelm_src_channel_caps(self, &framerate);
  if (gst_caps_is_empty(offer)) {
    post_nothing_fits(self, downstream, given ? given : offer);
    return nullptr;
  }
  GstStructure *chosen = nullptr;
  if (!given) {
    /* The channel did not answer: the first structure, as offered. */
    chosen = gst_structure_copy(gst_caps_get_structure(offer, 0));
    fixate_first_string(chosen, "format");
  } else {
    g_autoptr(GstCaps) fits = gst_caps_intersect_full(offer, given, GST_CAPS_INTERSECT_FIRST);
    if (gst_caps_is_empty(fits)) {
      post_nothing_fits(self, downstream, given);
      return nullptr;
    }
    g_autoptr(GstStructure) format = format_of(gst_caps_get_structure(fits, 0));
    /* What is offered in that format, each with the format fixed. */
    g_autoptr(GstCaps) same = gst_caps_new_empty();
    for (guint i = 0; i < gst_caps_get_size(fits); ++i)
      if (GstStructure *f = gst_structure_intersect(gst_caps_get_structure(fits, i), format))
        gst_caps_append_structure(same, f);
    const auto listed = listed_sizes(given, format);
    bool all_listed_accepted = true;
    for (const auto &[width, height] : listed) {
      g_autoptr(GstStructure) probe = with_size(format, width, height);
      all_listed_accepted = all_listed_accepted && accepts(same, probe);
    }
    if (all_listed_accepted) {
      /* The size is not downstream's concern. */
      chosen = as_downstream_has_it(downstream, given, format);
      if (!chosen) chosen = gst_structure_copy(gst_caps_get_structure(same, 0));
    } else {
      chosen = nearest_given_size(same, given, listed.front().first, listed.front().second);
      if (!chosen) {
        post_nothing_fits(self, downstream, given);
        return nullptr;
      }
      GST_DEBUG_OBJECT(self, "size nearest to the channel's %dx%d: %" GST_PTR_FORMAT,
                       listed.front().first, listed.front().second, chosen);
    }
  }
  fixate_rate_near(chosen, framerate);
  GstCaps *caps = gst_caps_new_empty();
  gst_caps_append_structure(caps, chosen);
  return caps;
}

/* What downstream accepts, unfiltered and in its own order of preference
 * (GstBaseSrc offers the structures in the order of our caps query); the
 * offer itself when the peer does not say. */
GstCaps *downstream_caps(GstKELMSrc *self, GstCaps *offer) {
  GstCaps *downstream = gst_pad_peer_query_caps(GST_BASE_SRC_PAD(self), nullptr);
  if (downstream && !gst_caps_is_any(downstream) && gst_caps_can_intersect(downstream, offer))
    return downstream;
  if (downstream) gst_caps_unref(downstream);
  return gst_caps_ref(offer);
}

/* ---- New-stream fixation ------------------------------------------------ */

/* Channel, format, rate control, merge, stream format and geometry.  Called
 * with the object lock held; returns the failure to post once it is
 * released. */
Failure prepare_stream_settings(GstKELMSrcPrivate *priv, GstStructure *s, gint *format,
                                GError **error) {
  kelm_map_clear(priv->stream_state.stream_settings);

  if (!get_kelm_channel(priv, error)) return FAILURE_CHANNEL;
  /* The stream's own: tags and lookups of this stream use it. */
  g_set_object(&priv->stream_state.channel, priv->lookup.channel);
  priv->stream_state.channel_number = priv->lookup.channel_number;
  /* Not read: it only proves that the channel answers. */
  g_autoptr(KelmMap) channel_settings = kelm_channel_get_settings(priv->lookup.channel, error);
  if (!channel_settings) return FAILURE_CHANNEL_SETTINGS;

  *format = kelm_format_of_caps_name(gst_structure_get_name(s));
  if (*format < 0) return FAILURE_FORMAT;
  const gchar *subformat = *format == KELM_FORMAT_YUV ? raw_subformat(s) : nullptr;
  GST_DEBUG("format %d for %s", *format, gst_structure_get_name(s));

  kelm_map_merge(priv->stream_state.stream_settings, priv->props.settings);
  /* JPEG takes the rate-control keys as they stand. */
  if (*format != KELM_FORMAT_JPEG && !apply_rate_control(priv->stream_state.stream_settings, error))
    return FAILURE_RATE_CONTROL;
  if (crop_size_empty(priv->props.settings)) {
    kelm_map_remove(priv->stream_state.stream_settings, "crop.width");
    kelm_map_remove(priv->stream_state.stream_settings, "crop.height");
  }
  kelm_map_set_uint32(priv->stream_state.stream_settings, "format", *format);
  if (*format == KELM_FORMAT_H265)
    kelm_map_set_uint32(priv->stream_state.stream_settings, "h265.profile", 0);
  apply_stream_format(priv, s);
  if (subformat) kelm_map_set_string(priv->stream_state.stream_settings, "subformat", subformat);

  return apply_geometry(priv, s, *format, error);
}

/* Turns the first caps structure and the user's settings into
 * `stream_settings`.  Posts its own errors. */
gboolean gst_kelm_src_fixate_new_stream(GstKELMSrc *self, GstCaps *caps) {
  GstKELMSrcPrivate *priv = self->priv;
  GstStructure *s = gst_caps_get_structure(caps, 0);
  g_autoptr(GError) error = nullptr;

  Failure failure;
  gint format = -1;
  {
    ObjectLock lock(self);
    failure = prepare_stream_settings(priv, s, &format, &error);
  }
  if (format != -1) {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&priv->running.lock);
    priv->running.format = format;
  }
  if (failure != FAILURE_NONE) {
    post_error(self, KELM_SITE, failure, error);
    return FALSE;
  }

  /* An open frame rate is taken from the stream once it runs. */
  gint numerator, denominator;
  if (value_fixed(s, "framerate") &&
      gst_structure_get_fraction(s, "framerate", &numerator, &denominator))
    kelm_map_set_double(priv->stream_state.stream_settings, "framerate",
                        fraction_to_double(numerator, denominator));
  return TRUE;
}

/* ---- Stream start ------------------------------------------------------- */

/* Enabled only on a stream of our own, so that it can be changed while it
 * runs ("UpdateStreamSettings"). */
constexpr const char *dynamic_keys[] = {
    "dynamic.bitrate",   "dynamic.compression", "dynamic.force",
    "dynamic.framerate", "dynamic.gop",         "dynamic.trimflow",
};

void add_stream_keys(KelmMap *map, gboolean shared) {
  kelm_map_set_uint32(map, "buffer.strategy", 4);
  kelm_map_set_boolean(map, "frame.chunks", TRUE); /* frames come as chunks */
  kelm_map_set_uint32(map, "timestamp.type", 1);
  if (!shared)
    for (const char *key : dynamic_keys) kelm_map_set_boolean(map, key, TRUE);
  kelm_map_set_boolean(map, "socket.blocking", FALSE); /* the descriptor is polled */
}

/* Clears the running stream under its lock, then drops the reference with no lock
 * held. */
void release_stream(GstKELMSrcPrivate *priv) {
  g_autoptr(KelmStream) stream = nullptr;
  {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&priv->running.lock);
    stream = std::exchange(priv->running.stream, nullptr);
  }
}

void forget_fd(GstKELMSrcPrivate *priv, gboolean registered) {
  if (registered) gst_poll_remove_fd(priv->wait.poll, &priv->wait.fd);
  gst_poll_fd_init(&priv->wait.fd);
}

/* Creates the stream from `stream_settings`, watches its descriptor,
 * announces it with "stream-id" and starts it.  Posts its own errors. */
gboolean start_stream(GstKELMSrc *self) {
  GstKELMSrcPrivate *priv = self->priv;
  g_autoptr(GError) error = nullptr;

  gboolean shared;
  {
    ObjectLock lock(self);
    shared = priv->props.is_shared_stream;
  }
  add_stream_keys(priv->stream_state.stream_settings, shared);

  /* A stream that an earlier failed start left unstarted would otherwise
   * hold the library's resources until stop. */
  release_stream(priv);

  if (GST_LEVEL_DEBUG <= gst_debug_category_get_threshold(GST_CAT_DEFAULT)) {
    g_autofree gchar *text = kelm_map_to_string(priv->stream_state.stream_settings);
    GST_DEBUG_OBJECT(self, "creating stream with %s", text);
  }
  KelmStream *stream = kelm_stream_new(priv->stream_state.stream_settings, nullptr, &error);
  if (!stream) {
    post_error(self, KELM_SITE, FAILURE_STREAM_NEW, error);
    return FALSE;
  }
  {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&priv->running.lock);
    priv->running.stream = stream;
    priv->running.shared = shared;
  }

  /* Kept in `stream` on these three failures until stop or the next start. */
  priv->wait.fd.fd = kelm_stream_get_fd(stream, &error);
  if (priv->wait.fd.fd < 0) {
    post_error(self, KELM_SITE, FAILURE_STREAM_FD, error);
    forget_fd(priv, FALSE);
    return FALSE;
  }
  if (!gst_poll_add_fd(priv->wait.poll, &priv->wait.fd)) {
    post_error(self, KELM_SITE, FAILURE_POLL_ADD, nullptr);
    forget_fd(priv, FALSE);
    return FALSE;
  }
  if (!gst_poll_fd_ctl_read(priv->wait.poll, &priv->wait.fd, TRUE)) {
    post_error(self, KELM_SITE, FAILURE_POLL_READ, nullptr);
    forget_fd(priv, TRUE);
    return FALSE;
  }

  /* With no lock held: handlers may call back into the element. */
  g_signal_emit(self, stream_id_signal, 0, kelm_stream_get_id(stream),
                static_cast<guint>(priv->stream_state.width),
                static_cast<guint>(priv->stream_state.height));

  Failure failure = FAILURE_NONE;
  {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&priv->running.lock);
    if (!kelm_stream_start(stream, &error)) {
      failure = FAILURE_STREAM_START;
    } else {
      g_clear_object(&priv->stream_state.info);
      priv->stream_state.info = kelm_stream_get_info(stream, &error);
      if (!priv->stream_state.info) failure = FAILURE_STREAM_INFO;
    }
  }
  if (failure != FAILURE_NONE) {
    post_error(self, KELM_SITE, failure, error);
    release_stream(priv);
    forget_fd(priv, TRUE);
    return FALSE;
  }
  GST_DEBUG_OBJECT(self, "stream %u started", kelm_stream_get_id(stream));
  return TRUE;
}

/* Fills what the caps left open when the fixation began from the running
 * stream's information. */
void complete_caps(GstKELMSrcPrivate *priv, GstStructure *s, bool size_open, bool framerate_open) {
  if (size_open) take_size_from_stream(priv, s);
  if (framerate_open) {
    gint numerator, denominator;
    gst_util_double_to_fraction(kelm_map_get_double(priv->stream_state.info, "framerate", 0.0),
                                &numerator, &denominator);
    gst_structure_set(s, "framerate", GST_TYPE_FRACTION, numerator, denominator, nullptr);
  }
}

/* ---- The record in the first caps ----------------------------------------- */

/* Formats whose caps carry what the first key frame tells (the record, and
 * profile and level fields): their caps wait for that frame. */
bool caps_wait_for_first_frame(gint format) {
  return format == KELM_FORMAT_H264 || format == KELM_FORMAT_H265 || format == KELM_FORMAT_AV1;
}

/* ---- Restart ------------------------------------------------------------ */

/* Ends the running stream so that a new one can be negotiated: the
 * descriptor leaves the poll set, the stream and what it learned are
 * dropped (buffers still downstream go back to it when released).  The
 * segment, where the last buffer ends and the longest delay belong to the
 * run and stay. */
void stop_running_stream(GstKELMSrc *self) {
  GstKELMSrcPrivate *priv = self->priv;
  if (priv->wait.fd.fd >= 0) forget_fd(priv, TRUE);
  KelmSrcStreamState &state = priv->stream_state;
  const KelmSrcStreamState kept = state;
  kelm_src_stream_state_reset(&state);
  state.segment = kept.segment;
  state.segment_base_time = kept.segment_base_time;
  state.monolith_zero = kept.monolith_zero;
  state.last_end = kept.last_end;
  state.delay_max = kept.delay_max;
  release_stream(priv);
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&priv->running.lock);
  priv->running.format = -1;
}

/* The first negotiation of a stream: choose, fixate, start and complete
 * the caps; coded formats keep them for create, which adds the record of
 * the first key frame.  *caps is replaced by the chosen structure.  A
 * stream still running (its caps not sent yet, or left by a failed start)
 * is ended first. */
gboolean negotiate_new_stream(GstKELMSrc *self, GstCaps **caps) {
  GstKELMSrcPrivate *priv = self->priv;
  if (priv->running.stream) stop_running_stream(self);
  {
    g_autoptr(GstCaps) downstream = downstream_caps(self, *caps);
    g_autoptr(GstCaps) ordered =
        gst_caps_intersect_full(downstream, *caps, GST_CAPS_INTERSECT_FIRST);
    GstCaps *chosen = choose_structure(self, ordered, downstream);
    if (!chosen) return FALSE;
    gst_caps_unref(*caps);
    *caps = chosen;
  }
  GstStructure *s = gst_caps_get_structure(*caps, 0);
  const bool size_open = !size_fixed(s);
  const bool framerate_open = !value_fixed(s, "framerate");
  if (!gst_kelm_src_fixate_new_stream(self, *caps) || !start_stream(self)) return FALSE;
  complete_caps(priv, s, size_open, framerate_open);
  priv->stream_state.caps_due = caps_wait_for_first_frame(priv->running.format);
  if (!priv->stream_state.caps_due) gst_kelm_src_caps_add_stream_fields(self, *caps);
  return TRUE;
}

/* ---- Running-stream update ---------------------------------------------- */

/* Keeps the codec data and the size in the renegotiated caps and passes a
 * changed frame rate to the running stream.  An open frame rate (range,
 * list, no field) is fixated to the current one.  Posts its own errors. */
gboolean gst_kelm_src_fixate_update(GstKELMSrc *self, GstCaps *caps, GstCaps *current) {
  GstKELMSrcPrivate *priv = self->priv;
  g_autoptr(KelmMap) update = kelm_map_new();
  g_autoptr(GError) error = nullptr;

  GstStructure *s = gst_caps_get_structure(caps, 0);
  if (!value_fixed(s, "width") && !value_fixed(s, "height")) take_size_from_stream(priv, s);
  /* codec_data and the codec fields stay, the raw description follows the
   * new size. */
  gst_kelm_src_caps_add_stream_fields(self, caps);

  gint current_numerator = 0, current_denominator = 1;
  const gboolean current_known = gst_structure_get_fraction(
      gst_caps_get_structure(current, 0), "framerate", &current_numerator, &current_denominator);
  if (!gst_structure_has_field(s, "framerate")) {
    if (current_known)
      gst_structure_set(s, "framerate", GST_TYPE_FRACTION, current_numerator, current_denominator,
                        nullptr);
    return TRUE;
  }
  if (current_known && !value_fixed(s, "framerate"))
    gst_structure_fixate_field_nearest_fraction(s, "framerate", current_numerator,
                                                current_denominator);
  gint numerator, denominator;
  if (!gst_structure_get_fraction(s, "framerate", &numerator, &denominator)) {
    post_error(self, KELM_SITE, FAILURE_UPDATE_FRAMERATE, nullptr);
    return FALSE;
  }
  /* Compared term by term; GstFraction keeps both reduced. */
  if (current_known && current_numerator == numerator && current_denominator == denominator)
    return TRUE;

  gboolean shared;
  {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&priv->running.lock);
    shared = priv->running.shared;
  }
  if (shared) {
    g_set_error(&error, GST_CORE_ERROR, GST_CORE_ERROR_NEGOTIATION,
                "the shared stream runs at %d/%d and cannot change its frame rate to "
                "%d/%d; is-shared-stream=false allows it",
                current_numerator, current_denominator, numerator, denominator);
    post_error(self, KELM_SITE, FAILURE_UPDATE_SHARED_FRAMERATE, error);
    return FALSE;
  }
  kelm_map_set_double(update, "framerate", fraction_to_double(numerator, denominator));

  gboolean updated = FALSE;
  {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&priv->running.lock);
    if (priv->running.stream)
      updated = kelm_stream_set_settings(priv->running.stream, update, &error);
    else
      g_set_error_literal(&error, GST_RESOURCE_ERROR, 0, "no stream is running");
  }
  if (!updated) {
    post_error(self, KELM_SITE, FAILURE_UPDATE_SETTINGS, error);
    return FALSE;
  }
  GST_DEBUG_OBJECT(self, "frame rate of the running stream updated to %d/%d", numerator,
                   denominator);
  return TRUE;
}

/* The current caps when the offer still accepts them (a reconfigure that
 * changes nothing the stream gives, as a tee branch or an RTSP client
 * brings), or NULL. */
GstCaps *current_caps_if_offered(GstCaps *current, GstCaps *offer) {
  if (!gst_caps_can_intersect(current, offer)) return nullptr;
  return gst_caps_copy(current);
}

/* The offer, narrowed to the current caps but for the frame rate, when only
 * the rate changes; NULL otherwise. */
GstCaps *rate_change_of(GstCaps *current, GstCaps *offer) {
  g_autoptr(GstCaps) rateless = gst_caps_copy(current);
  gst_structure_remove_field(gst_caps_get_structure(rateless, 0), "framerate");
  GstCaps *narrowed = gst_caps_intersect_full(rateless, offer, GST_CAPS_INTERSECT_FIRST);
  if (!gst_caps_is_empty(narrowed)) return narrowed;
  gst_caps_unref(narrowed);
  return nullptr;
}

} /* namespace */

GstCaps *gst_kelm_src_fixate(GstBaseSrc *element, GstCaps *caps) {
  GstKELMSrc *self = GST_KELM_SRC(element);
  GstKELMSrcPrivate *priv = self->priv;
  caps = GST_CAPS(gst_mini_object_make_writable(GST_MINI_OBJECT_CAST(caps)));

  gboolean ok;
  /* Caps agreed on but not sent yet count as the current ones. */
  g_autoptr(GstCaps) current = gst_pad_get_current_caps(GST_BASE_SRC_PAD(element));
  if (!current && priv->stream_state.pending_caps)
    current = gst_caps_ref(priv->stream_state.pending_caps);
  if (!current) {
    ok = negotiate_new_stream(self, &caps);
  } else if (GstCaps *kept = current_caps_if_offered(current, caps)) {
    /* What the stream gives is still accepted: nothing changes. */
    gst_caps_unref(caps);
    caps = kept;
    ok = TRUE;
  } else if (GstCaps *narrowed = rate_change_of(current, caps)) {
    gst_caps_unref(caps);
    caps = narrowed;
    ok = gst_kelm_src_fixate_update(self, caps, current);
  } else {
    /* Another media type, stream-format or size: a new stream. */
    GST_DEBUG_OBJECT(self, "restarting the stream for %" GST_PTR_FORMAT, caps);
    stop_running_stream(self);
    ok = negotiate_new_stream(self, &caps);
  }

  if (!ok) {
    gst_caps_unref(caps);
    return gst_caps_new_empty();
  }
  return parent_class->fixate(element, caps);
}

gboolean gst_kelm_src_negotiate(GstBaseSrc *element) {
  GstKELMSrc *self = GST_KELM_SRC(element);
  KelmSrcStreamState &state = self->priv->stream_state;
  GstPad *pad = GST_BASE_SRC_PAD(element);

  g_autoptr(GstCaps) ours = gst_pad_query_caps(pad, nullptr);
  if (!ours || gst_caps_is_empty(ours)) return FALSE;
  /* Without a peer, our own caps. */
  GstCaps *offer = gst_pad_peer_query_caps(pad, ours);
  if (!offer) offer = gst_caps_ref(ours);
  if (gst_caps_is_empty(offer)) {
    gst_caps_unref(offer);
    g_autoptr(GstCaps) asked = gst_pad_peer_query_caps(pad, nullptr);
    post_nothing_fits(self, asked, ours);
    return FALSE;
  }
  g_autoptr(GstCaps) caps = GST_BASE_SRC_GET_CLASS(element)->fixate(element, offer);
  if (gst_caps_is_empty(caps) || !gst_caps_is_fixed(caps)) {
    GST_DEBUG_OBJECT(self, "no fixed caps: %" GST_PTR_FORMAT, caps);
    return FALSE;
  }
  if (state.caps_due) {
    GST_DEBUG_OBJECT(self, "caps wait for the first key frame: %" GST_PTR_FORMAT, caps);
    gst_caps_replace(&state.pending_caps, caps);
    return TRUE;
  }
  const gboolean set = gst_base_src_set_caps(element, caps);
  gst_kelm_src_caps_sent(self);
  return set;
}

gboolean gst_kelm_src_send_pending_caps(GstKELMSrc *self) {
  GstKELMSrcPrivate *priv = self->priv;
  KelmSrcStreamState &state = priv->stream_state;
  if (!state.caps_due || !state.pending_caps) return TRUE;
  g_autoptr(GstCaps) caps = std::exchange(state.pending_caps, nullptr);
  state.caps_due = FALSE;
  caps = GST_CAPS(gst_mini_object_make_writable(GST_MINI_OBJECT_CAST(g_steal_pointer(&caps))));
  gst_kelm_src_caps_add_stream_fields(self, caps);
  GST_DEBUG_OBJECT(self, "caps with the first key frame's record: %" GST_PTR_FORMAT, caps);
  const gboolean set = gst_base_src_set_caps(GST_BASE_SRC(self), caps);
  gst_kelm_src_caps_sent(self);
  if (set) return TRUE;
  GST_WARNING_OBJECT(self, "downstream refused %" GST_PTR_FORMAT, caps);
  return FALSE;
}
