/* kelmsrc properties: their enum types, their param specs, and the
 * settings map they fill.
 *
 * Every property has a mirror field in GstKELMSrcPrivate, and most also
 * write a converted value under a stream-library key into `settings`.
 * Nothing reaches the library when a property is set: the map is taken
 * over into the stream map when the next stream is fixated.  The object
 * lock guards the mirrors and `settings`; nothing is logged on the element
 * while it is held (describing a GstObject in a log line takes that lock).
 *
 * One table describes each property once, a row a property id: its param
 * spec, its mirror (a member of KelmSrcProps), its key and the conversion on
 * the way there.  The setter and the getter dispatch by id through it.
 */
#include "gstkelmsrc-private.h"

namespace {

/* ---- Enum types ---------------------------------------------------------- */

enum EnumId {
  ENUM_H264_PROFILE,
  ENUM_BITRATE_MODE,
  ENUM_BITRATE_PRIORITY,
  ENUM_FRAME_SKIP_MODE,
  ENUM_T_STRENGTH,
  ENUM_T_FPS_MODE,
  ENUM_T_GOP_MODE,
  ENUM_T_GDR,
  ENUM_T_CHROMA_QP_MODE,
  ENUM_T_PROFILE,
  N_ENUMS,
  ENUM_NONE = N_ENUMS,
};

constexpr GEnumValue h264_profiles[] = {
    {0, "The 'baseline' profile", "baseline"},
    {1, "The 'main' profile", "main"},
    {2, "The 'high' profile", "high"},
    {0, nullptr, nullptr},
};

constexpr GEnumValue bitrate_modes[] = {
    {0, "abr", "average bitrate"},
    {1, "mbr", "max bitrate"},
    {2, "vbr", "variable bitrate"},
    {0, nullptr, nullptr},
};

constexpr GEnumValue bitrate_priorities[] = {
    {0, "No priority", "nothing"},
    {1, "Prioritize quality", "quality"},
    {2, "Prioritize framerate", "framerate"},
    {3, "Full framerate", "fullframerate"},
    {0, nullptr, nullptr},
};

constexpr GEnumValue frame_skip_modes[] = {
    {0, "If frameskipping is used, the frame will be dropped", "drop"},
    {1, "If frameskipping is used, an empty frame will be sent instead", "empty"},
    {0, nullptr, nullptr},
};

/* The library receives the value (0 to 11), not the number in the text. */
/* clang-format off */
constexpr GEnumValue t_strengths[] = {
    {0, "off", "off"},
    {1, "10", "10"}, {2, "20", "20"}, {3, "25", "25"}, {4, "30", "30"}, {5, "40", "40"},
    {6, "50", "50"}, {7, "60", "60"}, {8, "70", "70"}, {9, "80", "80"}, {10, "90", "90"},
    {11, "100", "100"},
    {0, nullptr, nullptr},
};
/* clang-format on */

/* Shared by the two TrimFlow mode types (FPS and GOP). */
constexpr GEnumValue t_modes[] = {
    {0, "fixed", "fixed"},
    {1, "dynamic", "dynamic"},
    {0, nullptr, nullptr},
};

constexpr GEnumValue t_gdrs[] = {
    {0, "Driver will set GDR dependent on other settings", "auto"},
    {1, "Little GDR is used", "off"},
    {2, "Some GDR is used", "balanced"},
    {3, "GDR is fully used", "extreme"},
    {0, nullptr, nullptr},
};

constexpr GEnumValue t_chroma_qp_modes[] = {
    {0, "off", "off"},
    {1, "on", "on"},
    {0, nullptr, nullptr},
};

/* "live" is another name of 2; reading 2 back gives the first entry. */
constexpr GEnumValue t_profiles[] = {
    {0, "The 'classic' profile, where TrimFlow settings are not modified", "classic"},
    {1, "The 'storage' profile, optimized for storage (not for minimum latency)", "storage"},
    {2, "The 'networkloadbalancing' profile, optimized for low network spikes",
     "networkloadbalancing"},
    {2, "The 'live' profile, optimized for live view", "live"},
    {0, nullptr, nullptr},
};

struct EnumDesc {
  const char *type_name;
  const GEnumValue *values;
};

constexpr EnumDesc enums[N_ENUMS] = {
    {"GstKelmSrcH264Profile", h264_profiles},
    {"GstKelmSrcBitrateMode", bitrate_modes},
    {"GstKelmSrcBitratePriority", bitrate_priorities},
    {"GstKelmSrcFrameSkipMode", frame_skip_modes},
    {"GstKelmSrcTStrength", t_strengths},
    {"GstKelmSrcTFpsMode", t_modes},
    {"GstKelmSrcTGopMode", t_modes},
    {"GstKelmSrcTGdr", t_gdrs},
    {"GstKelmSrcTChromaQPMode", t_chroma_qp_modes},
    {"GstKelmSrcTProfile", t_profiles},
};

/* Registers an enum type on its first use. */
GType enum_type(EnumId id) {
  static gsize types[N_ENUMS];
  if (g_once_init_enter(&types[id])) {
    const GType type = g_enum_register_static(enums[id].type_name, enums[id].values);
    g_once_init_leave(&types[id], type);
  }
  return types[id];
}

/* ---- Conversions into library values ------------------------------------- */

/* How a property's value reaches its key in `settings`. */
enum class Conv : guint8 {
  SAME,         /* the value as it is (uint32, boolean or string) */
  CHANNEL,      /* uint32: channel 0 names channel 1 */
  NEGATED,      /* boolean, negated ("color" is sent as "monochrome") */
  QUARTER_TURN, /* uint32: the angle quantised down; the mirror holds it too */
  KBIT,         /* uint32: kbit/s into bit/s */
  DAYS,         /* uint32: days into seconds */
  RC_MODE,      /* uint32: GstKelmSrcBitrateMode into the library's mode */
  RC_PRIO,      /* uint32: GstKelmSrcBitratePriority into the library's priority */
  SAR,          /* string: "square" when TRUE, "auto" when FALSE */
  SNAPSHOT,     /* boolean as it is; ignored while PAUSED or PLAYING */
};

/* Library rate-control modes by GstKelmSrcBitrateMode: abr, mbr, vbr. */
constexpr guint32 RC_MODE_ABR = 3;
constexpr guint32 rc_modes[] = {RC_MODE_ABR, 2, 1};

/* Library priorities by GstKelmSrcBitratePriority: nothing (all bits set,
 * read by the fixation as "not set"), quality, framerate, fullframerate. */
constexpr guint32 rc_prios[] = {G_MAXUINT32, 1, 0, 2};

/* Bit rates saturate one below G_MAXUINT32, which the start reads as "no
 * value". */
constexpr guint32 MAX_BIT = G_MAXUINT32 - 1;
constexpr guint32 MAX_KBIT = MAX_BIT / 1000;

constexpr guint32 SECONDS_PER_DAY = 86400;

guint32 by_table(const guint32 *table, gsize size, guint32 value) {
  return value < size ? table[value] : value;
}

/* 0 to 89 -> 0, 90 to 179 -> 90, 180 to 269 -> 180, 270 and above -> 270. */
guint32 quarter_turn(guint32 angle) { return MIN(angle, 270u) / 90 * 90; }

/* ---- The property table -------------------------------------------------- */

enum class Kind : guint8 { UINT, INT, BOOLEAN, STRING, ENUM, FRACTION };

/* The values a number property takes, both ends included (an int's as
 * guint32). */
struct Range {
  guint32 min, max;
};

constexpr guint32 MAX_INT = G_MAXINT;
constexpr guint32 MAX_UINT = G_MAXUINT;

/* The key a property writes into `settings`, and how its value gets there. */
struct Key {
  const char *name; /* NULL: the property has its mirror only */
  Conv conv;
};

constexpr Key key(const char *name, Conv conv = Conv::SAME) { return {name, conv}; }
constexpr Key NO_KEY = {nullptr, Conv::SAME};

using Props = KelmSrcProps;

/* A property's field in KelmSrcProps, of its kind's C type: guint for a
 * uint, gint for an int, a boolean (gboolean is a gint), an enum or a
 * fraction's two halves, gchar * for a text. */
struct Mirror {
  guint Props::*as_uint = nullptr;
  gint Props::*as_int = nullptr;
  gchar *Props::*as_text = nullptr;

  constexpr Mirror() = default;
  constexpr Mirror(guint Props::*field) : as_uint(field) {}
  constexpr Mirror(gint Props::*field) : as_int(field) {}
  constexpr Mirror(gchar *Props::*field) : as_text(field) {}
};

struct PropertyDesc {
  guint id;
  const char *name;
  const char *nick;
  const char *blurb;
  Kind kind;
  Range range;                /* UINT, INT */
  EnumId enum_id = ENUM_NONE; /* ENUM */
  guint32 default_number;     /* UINT, INT, BOOLEAN, ENUM */
  const char *default_text;   /* STRING */
  Mirror mirror;              /* none where the getter works the value out */
  Key key;
  /* FRACTION: the denominator's; `mirror` and `key` are the numerator's. */
  Mirror den_mirror;
  const char *den_key;
  GParamFlags access = GParamFlags(G_PARAM_READWRITE);
};

/* ---- Row makers ---------------------------------------------------------- */

/* One a kind, so that a row reads: id, name, nick, blurb, the range or the
 * enum type, the default, the mirror and the key. */

constexpr PropertyDesc row(guint id, const char *name, const char *nick, const char *blurb,
                           Kind kind, guint32 default_number, Mirror mirror, Key key) {
  PropertyDesc d{};
  d.id = id;
  d.name = name;
  d.nick = nick;
  d.blurb = blurb;
  d.kind = kind;
  d.default_number = default_number;
  d.mirror = mirror;
  d.key = key;
  return d;
}

constexpr PropertyDesc uint_prop(guint id, const char *name, const char *nick, const char *blurb,
                                 Range range, guint default_value, guint Props::*mirror, Key key) {
  PropertyDesc d = row(id, name, nick, blurb, Kind::UINT, default_value, mirror, key);
  d.range = range;
  return d;
}

constexpr PropertyDesc int_prop(guint id, const char *name, const char *nick, const char *blurb,
                                Range range, gint default_value, gint Props::*mirror, Key key) {
  PropertyDesc d = row(id, name, nick, blurb, Kind::INT, guint32(default_value), mirror, key);
  d.range = range;
  return d;
}

constexpr PropertyDesc boolean_prop(guint id, const char *name, const char *nick, const char *blurb,
                                    gboolean default_value, gboolean Props::*mirror, Key key) {
  return row(id, name, nick, blurb, Kind::BOOLEAN, guint32(default_value), mirror, key);
}

constexpr PropertyDesc string_prop(guint id, const char *name, const char *nick, const char *blurb,
                                   const char *default_text, gchar *Props::*mirror, Key key) {
  PropertyDesc d = row(id, name, nick, blurb, Kind::STRING, 0, mirror, key);
  d.default_text = default_text;
  return d;
}

/* A text the getter works out each time: no default, mirror or key. */
constexpr PropertyDesc read_only_string_prop(guint id, const char *name, const char *nick,
                                             const char *blurb) {
  PropertyDesc d = row(id, name, nick, blurb, Kind::STRING, 0, Mirror(), NO_KEY);
  d.access = G_PARAM_READABLE;
  return d;
}

constexpr bool same_text(const char *a, const char *b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

/* Where an enum type has no such nick (the table check refuses it). */
constexpr guint32 NO_ENUM_VALUE = G_MAXUINT32;

constexpr guint32 enum_value(EnumId type, const char *nick) {
  for (const GEnumValue *v = enums[type].values; v->value_nick; ++v)
    if (same_text(v->value_nick, nick)) return guint32(v->value);
  return NO_ENUM_VALUE;
}

/* The default given by its nick, as gst-inspect shows it. */
constexpr PropertyDesc enum_prop(guint id, const char *name, const char *nick, const char *blurb,
                                 EnumId type, const char *default_nick, gint Props::*mirror,
                                 Key key) {
  PropertyDesc d =
      row(id, name, nick, blurb, Kind::ENUM, enum_value(type, default_nick), mirror, key);
  d.enum_id = type;
  return d;
}

/* A fraction ranges from 0/G_MAXINT to G_MAXINT/1 and starts at 0/1; it
 * sends its numerator and its denominator under keys of their own. */
constexpr PropertyDesc fraction_prop(guint id, const char *name, const char *nick,
                                     const char *blurb, gint Props::*num_mirror,
                                     gint Props::*den_mirror, const char *num_key,
                                     const char *den_key) {
  PropertyDesc d = row(id, name, nick, blurb, Kind::FRACTION, 0, num_mirror, key(num_key));
  d.den_mirror = den_mirror;
  d.den_key = den_key;
  return d;
}

/* In the order of the property ids. */
constexpr PropertyDesc properties[] = {
    uint_prop(PROP_CHANNEL, "channel", "channel", "Video channel to stream from", {0, MAX_INT}, 1,
              &Props::channel, key("channel", Conv::CHANNEL)),
    boolean_prop(PROP_COLOR, "color", "image color", "Enable video stream color", TRUE,
                 &Props::color, key("monochrome", Conv::NEGATED)),
    uint_prop(PROP_COMPRESSION, "compression", "compression", "compression", {0, 100}, 30,
              &Props::compression, key("compression")),
    uint_prop(PROP_KEYFRAME_INTERVAL, "keyframe-interval", "Keyframe interval",
              "The interval of the key frames", {1, MAX_INT}, 30, &Props::keyframe_interval,
              key("gop_length")),
    string_prop(PROP_OVERLAYS, "overlays", "Stream overlays",
                "Determines which overlays will be included", "all", &Props::overlays,
                key("overlays")),
    enum_prop(PROP_H264_PROFILE, "h264-profile", "H264 profile", "H264 profile", ENUM_H264_PROFILE,
              "main", &Props::h264_profile, key("h264.profile")),
    boolean_prop(PROP_IS_SHARED_STREAM, "is-shared-stream", "is-shared-stream",
                 "Enable sharing of a stream. Stream sharing allows efficient usage of a device "
                 "resource, while disabling it enables dynamic updates of a stream using the "
                 "event UpdateStreamSettings.",
                 TRUE, &Props::is_shared_stream, NO_KEY),
    boolean_prop(PROP_LAYERS, "layers", "Layers",
                 "Enable layers in video streams (only affects video/x-av1)", FALSE, &Props::layers,
                 key("layers")),
    boolean_prop(PROP_MIRROR, "mirror", "image mirror", "Enable video stream mirror", FALSE,
                 &Props::mirror, key("horizontal_flip")),
    boolean_prop(PROP_MONOLITH_TIMESTAMP_MODE, "monolith-timestamp-mode", "monolith-timestamp-mode",
                 "The mode to be used in monolith. In this mode, buffers' timestamps use the "
                 "system's monotonic time",
                 FALSE, &Props::monolith_timestamp_mode, NO_KEY),
    uint_prop(PROP_ROTATION, "rotation", "image rotation", "Rotate video stream", {0, MAX_INT}, 0,
              &Props::rotation, key("rotation", Conv::QUARTER_TURN)),
    string_prop(PROP_STREAMPALETTE, "streampalette", "stream palette", "Stream palette", "unknown",
                &Props::streampalette, key("ir.palette")),
    enum_prop(PROP_BITRATE_MODE, "bitrate-mode", "bitrate mode",
              "Bitrate mode. Note: If other bitrate properties are set, this property must also "
              "be set.",
              ENUM_BITRATE_MODE, "variable bitrate", &Props::bitrate_mode,
              key("rc.mode", Conv::RC_MODE)),
    uint_prop(PROP_BITRATE_MAX, "bitrate-max", "bitrate max", "Maximum Bitrate in kbits/s",
              {0, MAX_UINT}, 0, &Props::bitrate_max, key("rc.max_bitrate", Conv::KBIT)),
    enum_prop(PROP_BITRATE_PRIORITY, "bitrate-priority", "bitrate priority", "Bitrate priority",
              ENUM_BITRATE_PRIORITY, "nothing", &Props::bitrate_priority,
              key("rc.prio", Conv::RC_PRIO)),
    uint_prop(PROP_ABR_BITRATE, "abr-bitrate", "average bitrate",
              "Long term average bitrate in kbits/s", {0, MAX_UINT}, 0, &Props::abr_bitrate,
              key("abr.target_bitrate", Conv::KBIT)),
    uint_prop(PROP_ABR_MAX_BITRATE, "abr-max-bitrate", "average bitrate limit",
              "Average bitrate short term limit in kbits/s", {0, MAX_UINT}, 0,
              &Props::abr_max_bitrate, key("abr.max_bitrate", Conv::KBIT)),
    uint_prop(PROP_ABR_RETENTION_TIME, "abr-retention-time", "average bitrate ratention time",
              "The number of days that the average bit rate is calculated over, corresponding "
              "to the desired retention time in days.",
              {1, 3652}, 7, &Props::abr_retention_time, key("abr.retention_time", Conv::DAYS)),
    enum_prop(PROP_T_STRENGTH, "t-strength", "TrimFlow strength", "TrimFlow strength",
              ENUM_T_STRENGTH, "off", &Props::t_strength, key("trim.strength")),
    enum_prop(PROP_T_FPS_MODE, "t-fps-mode", "TrimFlow FPS mode", "TrimFlow FPS mode",
              ENUM_T_FPS_MODE, "fixed", &Props::t_fps_mode, key("trim.fps_mode")),
    enum_prop(PROP_T_GDR, "t-gdr", "T gradual decode refresh", "GDR strategy used.", ENUM_T_GDR,
              "auto", &Props::t_gdr, key("trim.gdr")),
    enum_prop(PROP_T_GOP_MODE, "t-gop-mode", "TrimFlow GOP mode", "TrimFlow GOP mode",
              ENUM_T_GOP_MODE, "fixed", &Props::t_gop_mode, key("trim.gop_mode")),
    uint_prop(PROP_T_MAX_GOP_LENGTH, "t-max-gop-length", "TrimFlow max GOP length",
              "TrimFlow max GOP length", {1, 1200}, 300, &Props::t_max_gop_length,
              key("trim.max_gop_length")),
    fraction_prop(PROP_T_MIN_FPS, "t-min-fps", "TrimFlow minimum FPS",
                  "TrimFlow minimum FPS when dynamic FPS is enabled", &Props::t_min_fps_num,
                  &Props::t_min_fps_den, "trim.min_fps_num", "trim.min_fps_den"),
    enum_prop(PROP_T_CHROMA_QP_MODE, "t-chroma-qp-mode", "TrimFlow Chroma QP Mode",
              "TrimFlow Chroma QP Mode", ENUM_T_CHROMA_QP_MODE, "off", &Props::t_chroma_qp_mode,
              key("trim.chroma_qp_mode")),
    enum_prop(PROP_T_PROFILE, "t-profile", "TrimFlow Profile",
              "Optimizations for different video scenarios", ENUM_T_PROFILE, "classic",
              &Props::t_profile, key("trim.profile")),
    int_prop(PROP_T_PROFILE_LEVEL, "t-profile-level", "T profile level", "Profile level used.",
             {0, MAX_INT}, 0, &Props::t_profile_level, key("trim.profile_level")),
    enum_prop(PROP_FRAME_SKIP_MODE, "frame-skip-mode", "Frame Skip Mode",
              "Used to control what action to take when a frame should be skipped",
              ENUM_FRAME_SKIP_MODE, "drop", &Props::frame_skip_mode, key("trim.skip_mode")),
    uint_prop(PROP_CROP_POS_X, "crop-pos-x", "Crop horizontal position",
              "Horizontal position of the cropped window", {0, MAX_UINT}, 0, &Props::crop_x,
              key("crop.x")),
    uint_prop(PROP_CROP_POS_Y, "crop-pos-y", "Crop vertical position",
              "Vertical position of the cropped window", {0, MAX_UINT}, 0, &Props::crop_y,
              key("crop.y")),
    uint_prop(PROP_CROP_HEIGHT, "crop-height", "Crop height", "Height of the cropped window",
              {0, MAX_UINT}, 0, &Props::crop_height, key("crop.height")),
    uint_prop(PROP_CROP_WIDTH, "crop-width", "Crop width", "Width of the cropped window",
              {0, MAX_UINT}, 0, &Props::crop_width, key("crop.width")),
    boolean_prop(PROP_SQUARE_PIXEL, "square-pixel", "square pixel", "Enable square pixel", FALSE,
                 &Props::square_pixel, key("SAR", Conv::SAR)),
    boolean_prop(PROP_JPEG_SNAPSHOT, "jpeg-snapshot", "JPEG-Snapshot",
                 "Produces a single jpeg image", FALSE, &Props::jpeg_snapshot,
                 key("snapshot", Conv::SNAPSHOT)),
    boolean_prop(PROP_SIGNED_VIDEO, "signed-video", "Signed video", "Enable signed video", FALSE,
                 &Props::signed_video, key("sign")),
    string_prop(PROP_RESOLUTION, "resolution", "Resolution", "Resolution to be requested from kelm",
                nullptr, &Props::resolution, NO_KEY),
    read_only_string_prop(PROP_VALIDATED_RESOLUTION, "validated-resolution", "Validated resolution",
                          "Kelm validated resolution"),
    /* Read by the element only, at the first frame of a stream. */
    uint_prop(PROP_BUFFER_COUNT, "buffer-count", "Camera buffers",
              "Buffers the camera has per stream, used when the library does not report it: a "
              "frame that would leave the camera without a free buffer is copied instead of "
              "wrapped",
              {1, 64}, 4, &Props::buffer_count, NO_KEY),
};

/* Row i describes property id i + 1, and every default is one of its
 * property's values. */
constexpr bool table_is_sound() {
  if (G_N_ELEMENTS(properties) != PROP_BUFFER_COUNT) return false;
  for (guint i = 0; i < G_N_ELEMENTS(properties); ++i) {
    const PropertyDesc &d = properties[i];
    const guint32 v = d.default_number;
    if (d.id != i + 1 || (d.kind == Kind::ENUM && v == NO_ENUM_VALUE) ||
        (d.kind == Kind::UINT && (v < d.range.min || v > d.range.max)) ||
        (d.kind == Kind::INT && (gint(v) < gint(d.range.min) || gint(v) > gint(d.range.max))))
      return false;
  }
  return true;
}
static_assert(table_is_sound(), "one row per property id, in id order, defaults in range");

const PropertyDesc *find_property(guint id) {
  if (id == PROP_0 || id > G_N_ELEMENTS(properties)) return nullptr;
  return &properties[id - 1];
}

GParamSpec *make_pspec(const PropertyDesc &d) {
  const GParamFlags flags = GParamFlags(G_PARAM_STATIC_STRINGS | d.access);
  switch (d.kind) {
    case Kind::UINT:
      return g_param_spec_uint(d.name, d.nick, d.blurb, d.range.min, d.range.max, d.default_number,
                               flags);
    case Kind::INT:
      return g_param_spec_int(d.name, d.nick, d.blurb, gint(d.range.min), gint(d.range.max),
                              gint(d.default_number), flags);
    case Kind::BOOLEAN:
      return g_param_spec_boolean(d.name, d.nick, d.blurb, gboolean(d.default_number), flags);
    case Kind::STRING: return g_param_spec_string(d.name, d.nick, d.blurb, d.default_text, flags);
    case Kind::ENUM:
      return g_param_spec_enum(d.name, d.nick, d.blurb, enum_type(d.enum_id),
                               gint(d.default_number), flags);
    case Kind::FRACTION:
      return gst_param_spec_fraction(d.name, d.nick, d.blurb, 0, G_MAXINT, G_MAXINT, 1, 0, 1,
                                     flags);
  }
  g_return_val_if_reached(nullptr);
}

/* ---- Setting ------------------------------------------------------------- */

/* A number, boolean or enum value as the table holds it. */
guint32 numeric_value(const PropertyDesc &d, const GValue *value) {
  switch (d.kind) {
    case Kind::UINT: return g_value_get_uint(value);
    case Kind::INT: return guint32(g_value_get_int(value));
    case Kind::BOOLEAN: return guint32(g_value_get_boolean(value));
    case Kind::ENUM: return guint32(g_value_get_enum(value));
    default: return 0;
  }
}

/* The number a numeric property sends, worked out before the object lock
 * is taken (the saturation warning is logged on the element). */
guint32 library_number(GstKELMSrc *self, const PropertyDesc &d, guint32 value) {
  switch (d.key.conv) {
    case Conv::NEGATED: return !value;
    case Conv::QUARTER_TURN: return quarter_turn(value);
    case Conv::CHANNEL: return kelm_channel_number(value);
    case Conv::KBIT: return kelm_kbit_to_bit(self, value);
    case Conv::DAYS: return value * SECONDS_PER_DAY; /* at most 3652 days: fits */
    case Conv::RC_MODE: return by_table(rc_modes, G_N_ELEMENTS(rc_modes), value);
    case Conv::RC_PRIO: return by_table(rc_prios, G_N_ELEMENTS(rc_prios), value);
    default: return value;
  }
}

/* Mirror and key of one property.  Called with the object lock held;
 * `number` is library_number() of a numeric value. */
void store(KelmSrcProps &props, const PropertyDesc &d, const GValue *value, guint32 number) {
  KelmMap *settings = props.settings;
  switch (d.kind) {
    case Kind::STRING: {
      gchar *&text = props.*d.mirror.as_text;
      g_free(text);
      text = g_value_dup_string(value);
      if (!d.key.name) return;
      /* The library takes no NULL text: an unset string sends no key. */
      if (text)
        kelm_map_set_string(settings, d.key.name, text);
      else
        kelm_map_remove(settings, d.key.name);
      return;
    }
    case Kind::FRACTION:
      props.*d.mirror.as_int = gst_value_get_fraction_numerator(value);
      props.*d.den_mirror.as_int = gst_value_get_fraction_denominator(value);
      kelm_map_set_uint32(settings, d.key.name, guint32(props.*d.mirror.as_int));
      kelm_map_set_uint32(settings, d.den_key, guint32(props.*d.den_mirror.as_int));
      return;
    case Kind::UINT:
      /* The mirror of "rotation" holds the quantised angle too. */
      props.*d.mirror.as_uint = d.key.conv == Conv::QUARTER_TURN ? number : g_value_get_uint(value);
      break;
    case Kind::INT:
    case Kind::BOOLEAN:
    case Kind::ENUM: props.*d.mirror.as_int = gint(numeric_value(d, value)); break;
  }
  if (!d.key.name) return;
  if (d.key.conv == Conv::SAR)
    kelm_map_set_string(settings, d.key.name, number ? "square" : "auto");
  else if (d.kind == Kind::BOOLEAN)
    kelm_map_set_boolean(settings, d.key.name, gboolean(number));
  else
    kelm_map_set_uint32(settings, d.key.name, number);
}

/* Set while this thread mirrors an applied update into the properties:
 * the running stream has those values already. */
thread_local bool mirroring_update = false;

/* Called with no lock held. */
gboolean stream_running(GstKELMSrc *self) {
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&self->priv->running.lock);
  return self->priv->running.stream != nullptr;
}

/* ---- Reading ------------------------------------------------------------- */

/* Asks the library which resolution it would deliver for "resolution" in
 * `format` (the last stream's, or -1).  NULL outside NULL and READY, and on
 * every failure (nothing is reported).  Called with the object lock held. */
const gchar *validate_resolution(GstKELMSrc *self, gint format) {
  GstKELMSrcPrivate *priv = self->priv;
  g_clear_pointer(&priv->lookup.validated, g_free);
  const GstState state = GST_STATE(self);
  if (state != GST_STATE_NULL && state != GST_STATE_READY) return nullptr;

  g_autoptr(GError) error = nullptr;
  if (!get_kelm_channel(priv, &error) ||
      !get_kelm_resolution(priv->lookup.channel, priv->props.resolution,
                           kelm_map_contains(priv->props.settings, "SAR"), priv->props.square_pixel,
                           format, &priv->lookup.width, &priv->lookup.height, &error)) {
    KELM_DEBUG_LOCKED(self, "no validated resolution: %s",
                      error ? error->message : "unknown error");
    return nullptr;
  }
  priv->lookup.validated = g_strdup_printf("%dx%d", priv->lookup.width, priv->lookup.height);
  return priv->lookup.validated;
}

/* Called with the object lock held; `format` as validate_resolution takes it. */
void load(GstKELMSrc *self, const PropertyDesc &d, GValue *value, gint format) {
  const KelmSrcProps &props = self->priv->props;
  switch (d.kind) {
    case Kind::UINT: g_value_set_uint(value, props.*d.mirror.as_uint); break;
    case Kind::INT: g_value_set_int(value, props.*d.mirror.as_int); break;
    case Kind::BOOLEAN: g_value_set_boolean(value, props.*d.mirror.as_int); break;
    case Kind::ENUM: g_value_set_enum(value, props.*d.mirror.as_int); break;
    case Kind::STRING:
      g_value_set_string(value, d.id == PROP_VALIDATED_RESOLUTION
                                    ? validate_resolution(self, format)
                                    : props.*d.mirror.as_text);
      break;
    case Kind::FRACTION:
      gst_value_set_fraction(value, props.*d.mirror.as_int, props.*d.den_mirror.as_int);
      break;
  }
}

} /* namespace */

guint32 kelm_kbit_to_bit(GstKELMSrc *self, guint32 kbit) {
  if (kbit > MAX_KBIT) {
    GST_WARNING_OBJECT(self, "%u kbit/s does not fit the library's bit/s, sending %u", kbit,
                       MAX_BIT);
    return MAX_BIT;
  }
  return kbit * 1000;
}

void gst_kelm_src_mirror_update(GstKELMSrc *self, const gchar *property, const GValue *value) {
  mirroring_update = true;
  g_object_set_property(G_OBJECT(self), property, value);
  mirroring_update = false;
}

void gst_kelm_src_mirror_max_bitrate(GstKELMSrc *self, guint kbit) {
  const char *property = nullptr;
  {
    ObjectLock lock(self);
    switch (kelm_map_get_uint32(self->priv->props.settings, "rc.mode", G_MAXUINT32)) {
      case G_MAXUINT32:
        /* No mode: a maximum alone would fail the next start. */
        self->priv->props.bitrate_max = kbit;
        break;
      case RC_MODE_ABR: property = "abr-max-bitrate"; break;
      default: property = "bitrate-max"; break;
    }
  }
  if (!property) {
    g_object_notify(G_OBJECT(self), "bitrate-max");
    return;
  }
  g_auto(GValue) value = G_VALUE_INIT;
  g_value_init(&value, G_TYPE_UINT);
  g_value_set_uint(&value, kbit);
  gst_kelm_src_mirror_update(self, property, &value);
}

void gst_kelm_src_install_properties(GObjectClass *klass) {
  for (const PropertyDesc &d : properties)
    g_object_class_install_property(klass, d.id, make_pspec(d));
}

void gst_kelm_src_init_properties(GstKELMSrcPrivate *priv) {
  KelmSrcProps &props = priv->props;
  for (const PropertyDesc &d : properties) {
    switch (d.kind) {
      case Kind::UINT: props.*d.mirror.as_uint = d.default_number; break;
      case Kind::INT:
      case Kind::BOOLEAN:
      case Kind::ENUM: props.*d.mirror.as_int = gint(d.default_number); break;
      case Kind::STRING:
        if (d.mirror.as_text) props.*d.mirror.as_text = g_strdup(d.default_text);
        break;
      case Kind::FRACTION:
        props.*d.mirror.as_int = 0;
        props.*d.den_mirror.as_int = 1;
        break;
    }
  }
}

void gst_kelm_src_clear_properties(GstKELMSrcPrivate *priv) {
  for (const PropertyDesc &d : properties)
    if (d.mirror.as_text) g_clear_pointer(&(priv->props.*d.mirror.as_text), g_free);
}

void gst_kelm_src_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec) {
  GstKELMSrc *self = GST_KELM_SRC(object);
  const PropertyDesc *desc = find_property(id);
  if (!desc || !(desc->access & G_PARAM_WRITABLE)) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    return;
  }
  /* Before the object lock: the state query takes it. */
  GstState state = GST_STATE_VOID_PENDING;
  gst_element_get_state(GST_ELEMENT(self), &state, nullptr, 0);
  if (desc->key.conv == Conv::SNAPSHOT &&
      (state == GST_STATE_PAUSED || state == GST_STATE_PLAYING)) {
    GST_INFO_OBJECT(self, "\"jpeg-snapshot\" ignored while streaming");
    return;
  }
  const guint32 number = library_number(self, *desc, numeric_value(*desc, value));
  {
    ObjectLock lock(self);
    store(self->priv->props, *desc, value, number);
    /* What the fixation looked up no longer answers the new request. */
    if (id == PROP_RESOLUTION || id == PROP_SQUARE_PIXEL || id == PROP_CHANNEL)
      g_clear_pointer(&self->priv->lookup.validated, g_free);
  }
  /* Only the timestamp mode is read while a stream runs. */
  if (id != PROP_MONOLITH_TIMESTAMP_MODE && !mirroring_update && stream_running(self))
    GST_INFO_OBJECT(self, "\"%s\" set while streaming: takes effect at the next start", desc->name);
  /* GstBaseSrc's setter takes the object lock itself. */
  if (desc->key.conv == Conv::SNAPSHOT && g_value_get_boolean(value))
    g_object_set(self, "num-buffers", 1, nullptr);
}

void gst_kelm_src_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
  GstKELMSrc *self = GST_KELM_SRC(object);
  const PropertyDesc *desc = find_property(id);
  if (!desc) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    return;
  }
  /* The running stream's lock is never taken under the object lock. */
  gint format = -1;
  if (id == PROP_VALIDATED_RESOLUTION) {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&self->priv->running.lock);
    format = self->priv->running.format;
  }
  ObjectLock lock(self);
  load(self, *desc, value, format);
}
