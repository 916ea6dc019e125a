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
 * One table describes each property once: its param spec, its mirror
 * (by offset into the private record), its key and the conversion on the
 * way there.  The setter and the getter dispatch by id through it.
 */
#include <stddef.h>

#include <array>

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
constexpr GEnumValue t_strengths[] = {
    {0, "off", "off"}, {1, "10", "10"},    {2, "20", "20"},       {3, "25", "25"}, {4, "30", "30"},
    {5, "40", "40"},   {6, "50", "50"},    {7, "60", "60"},       {8, "70", "70"}, {9, "80", "80"},
    {10, "90", "90"},  {11, "100", "100"}, {0, nullptr, nullptr},
};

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
  NONE,         /* mirror only, no key */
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

struct PropertyDesc {
  guint id;
  const char *name;
  const char *nick;
  const char *blurb;
  Kind kind;
  EnumId enum_id;           /* ENUM only */
  guint32 min, max;         /* UINT and INT */
  guint32 default_value;    /* UINT, INT, BOOLEAN, ENUM */
  const char *default_text; /* STRING */
  size_t field;             /* offset of the mirror in KelmSrcProps (FRACTION: the numerator) */
  const char *key;          /* key in `settings`, or NULL */
  Conv conv;
};

#define FIELD(name) offsetof(KelmSrcProps, name)
constexpr size_t NO_MIRROR = G_MAXSIZE;

constexpr guint32 MAX_INT = G_MAXINT;
constexpr guint32 MAX_UINT = G_MAXUINT;

/* In the order of installation. */
constexpr PropertyDesc properties[] = {
    {PROP_CHANNEL, "channel", "channel", "Video channel to stream from", Kind::UINT, ENUM_NONE, 0,
     MAX_INT, 1, nullptr, FIELD(channel), "channel", Conv::CHANNEL},
    {PROP_COLOR, "color", "image color", "Enable video stream color", Kind::BOOLEAN, ENUM_NONE, 0,
     0, TRUE, nullptr, FIELD(color), "monochrome", Conv::NEGATED},
    {PROP_COMPRESSION, "compression", "compression", "compression", Kind::UINT, ENUM_NONE, 0, 100,
     30, nullptr, FIELD(compression), "compression", Conv::SAME},
    {PROP_KEYFRAME_INTERVAL, "keyframe-interval", "Keyframe interval",
     "The interval of the key frames", Kind::UINT, ENUM_NONE, 1, MAX_INT, 30, nullptr,
     FIELD(keyframe_interval), "gop_length", Conv::SAME},
    {PROP_OVERLAYS, "overlays", "Stream overlays", "Determines which overlays will be included",
     Kind::STRING, ENUM_NONE, 0, 0, 0, "all", FIELD(overlays), "overlays", Conv::SAME},
    {PROP_H264_PROFILE, "h264-profile", "H264 profile", "H264 profile", Kind::ENUM,
     ENUM_H264_PROFILE, 0, 0, 1, nullptr, FIELD(h264_profile), "h264.profile", Conv::SAME},
    {PROP_IS_SHARED_STREAM, "is-shared-stream", "is-shared-stream",
     "Enable sharing of a stream. Stream sharing allows efficient usage of a device "
     "resource, while disabling it enables dynamic updates of a stream using the "
     "event UpdateStreamSettings.",
     Kind::BOOLEAN, ENUM_NONE, 0, 0, TRUE, nullptr, FIELD(is_shared_stream), nullptr, Conv::NONE},
    {PROP_LAYERS, "layers", "Layers", "Enable layers in video streams (only affects video/x-av1)",
     Kind::BOOLEAN, ENUM_NONE, 0, 0, FALSE, nullptr, FIELD(layers), "layers", Conv::SAME},
    {PROP_MIRROR, "mirror", "image mirror", "Enable video stream mirror", Kind::BOOLEAN, ENUM_NONE,
     0, 0, FALSE, nullptr, FIELD(mirror), "horizontal_flip", Conv::SAME},
    {PROP_SQUARE_PIXEL, "square-pixel", "square pixel", "Enable square pixel", Kind::BOOLEAN,
     ENUM_NONE, 0, 0, FALSE, nullptr, FIELD(square_pixel), "SAR", Conv::SAR},
    {PROP_SIGNED_VIDEO, "signed-video", "Signed video", "Enable signed video", Kind::BOOLEAN,
     ENUM_NONE, 0, 0, FALSE, nullptr, FIELD(signed_video), "sign", Conv::SAME},
    {PROP_MONOLITH_TIMESTAMP_MODE, "monolith-timestamp-mode", "monolith-timestamp-mode",
     "The mode to be used in monolith. In this mode, buffers' timestamps use the "
     "system's monotonic time",
     Kind::BOOLEAN, ENUM_NONE, 0, 0, FALSE, nullptr, FIELD(monolith_timestamp_mode), nullptr,
     Conv::NONE},
    {PROP_ROTATION, "rotation", "image rotation", "Rotate video stream", Kind::UINT, ENUM_NONE, 0,
     MAX_INT, 0, nullptr, FIELD(rotation), "rotation", Conv::QUARTER_TURN},
    {PROP_STREAMPALETTE, "streampalette", "stream palette", "Stream palette", Kind::STRING,
     ENUM_NONE, 0, 0, 0, "unknown", FIELD(streampalette), "ir.palette", Conv::SAME},
    {PROP_BITRATE_MODE, "bitrate-mode", "bitrate mode",
     "Bitrate mode. Note: If other bitrate properties are set, this property must also "
     "be set.",
     Kind::ENUM, ENUM_BITRATE_MODE, 0, 0, 2, nullptr, FIELD(bitrate_mode), "rc.mode",
     Conv::RC_MODE},
    {PROP_BITRATE_MAX, "bitrate-max", "bitrate max", "Maximum Bitrate in kbits/s", Kind::UINT,
     ENUM_NONE, 0, MAX_UINT, 0, nullptr, FIELD(bitrate_max), "rc.max_bitrate", Conv::KBIT},
    {PROP_BITRATE_PRIORITY, "bitrate-priority", "bitrate priority", "Bitrate priority", Kind::ENUM,
     ENUM_BITRATE_PRIORITY, 0, 0, 0, nullptr, FIELD(bitrate_priority), "rc.prio", Conv::RC_PRIO},
    {PROP_ABR_BITRATE, "abr-bitrate", "average bitrate", "Long term average bitrate in kbits/s",
     Kind::UINT, ENUM_NONE, 0, MAX_UINT, 0, nullptr, FIELD(abr_bitrate), "abr.target_bitrate",
     Conv::KBIT},
    {PROP_ABR_MAX_BITRATE, "abr-max-bitrate", "average bitrate limit",
     "Average bitrate short term limit in kbits/s", Kind::UINT, ENUM_NONE, 0, MAX_UINT, 0, nullptr,
     FIELD(abr_max_bitrate), "abr.max_bitrate", Conv::KBIT},
    {PROP_ABR_RETENTION_TIME, "abr-retention-time", "average bitrate ratention time",
     "The number of days that the average bit rate is calculated over, corresponding "
     "to the desired retention time in days.",
     Kind::UINT, ENUM_NONE, 1, 3652, 7, nullptr, FIELD(abr_retention_time), "abr.retention_time",
     Conv::DAYS},
    {PROP_T_STRENGTH, "t-strength", "TrimFlow strength", "TrimFlow strength", Kind::ENUM,
     ENUM_T_STRENGTH, 0, 0, 0, nullptr, FIELD(t_strength), "trim.strength", Conv::SAME},
    {PROP_T_FPS_MODE, "t-fps-mode", "TrimFlow FPS mode", "TrimFlow FPS mode", Kind::ENUM,
     ENUM_T_FPS_MODE, 0, 0, 0, nullptr, FIELD(t_fps_mode), "trim.fps_mode", Conv::SAME},
    {PROP_T_GDR, "t-gdr", "T gradual decode refresh", "GDR strategy used.", Kind::ENUM, ENUM_T_GDR,
     0, 0, 0, nullptr, FIELD(t_gdr), "trim.gdr", Conv::SAME},
    {PROP_T_GOP_MODE, "t-gop-mode", "TrimFlow GOP mode", "TrimFlow GOP mode", Kind::ENUM,
     ENUM_T_GOP_MODE, 0, 0, 0, nullptr, FIELD(t_gop_mode), "trim.gop_mode", Conv::SAME},
    {PROP_T_MAX_GOP_LENGTH, "t-max-gop-length", "TrimFlow max GOP length",
     "TrimFlow max GOP length", Kind::UINT, ENUM_NONE, 1, 1200, 300, nullptr,
     FIELD(t_max_gop_length), "trim.max_gop_length", Conv::SAME},
    /* Range 0/G_MAXINT to G_MAXINT/1, default 0/1; keys "trim.min_fps_num" and
     * "trim.min_fps_den". */
    {PROP_T_MIN_FPS, "t-min-fps", "TrimFlow minimum FPS",
     "TrimFlow minimum FPS when dynamic FPS is enabled", Kind::FRACTION, ENUM_NONE, 0, 0, 0,
     nullptr, FIELD(t_min_fps_num), "trim.min_fps_num", Conv::SAME},
    {PROP_T_CHROMA_QP_MODE, "t-chroma-qp-mode", "TrimFlow Chroma QP Mode",
     "TrimFlow Chroma QP Mode", Kind::ENUM, ENUM_T_CHROMA_QP_MODE, 0, 0, 0, nullptr,
     FIELD(t_chroma_qp_mode), "trim.chroma_qp_mode", Conv::SAME},
    {PROP_T_PROFILE, "t-profile", "TrimFlow Profile", "Optimizations for different video scenarios",
     Kind::ENUM, ENUM_T_PROFILE, 0, 0, 0, nullptr, FIELD(t_profile), "trim.profile", Conv::SAME},
    {PROP_T_PROFILE_LEVEL, "t-profile-level", "T profile level", "Profile level used.", Kind::INT,
     ENUM_NONE, 0, MAX_INT, 0, nullptr, FIELD(t_profile_level), "trim.profile_level", Conv::SAME},
    {PROP_FRAME_SKIP_MODE, "frame-skip-mode", "Frame Skip Mode",
     "Used to control what action to take when a frame should be skipped", Kind::ENUM,
     ENUM_FRAME_SKIP_MODE, 0, 0, 0, nullptr, FIELD(frame_skip_mode), "trim.skip_mode", Conv::SAME},
    {PROP_CROP_POS_X, "crop-pos-x", "Crop horizontal position",
     "Horizontal position of the cropped window", Kind::UINT, ENUM_NONE, 0, MAX_UINT, 0, nullptr,
     FIELD(crop_x), "crop.x", Conv::SAME},
    {PROP_CROP_POS_Y, "crop-pos-y", "Crop vertical position",
     "Vertical position of the cropped window", Kind::UINT, ENUM_NONE, 0, MAX_UINT, 0, nullptr,
     FIELD(crop_y), "crop.y", Conv::SAME},
    {PROP_RESOLUTION, "resolution", "Resolution", "Resolution to be requested from kelm",
     Kind::STRING, ENUM_NONE, 0, 0, 0, nullptr, FIELD(resolution), nullptr, Conv::NONE},
    /* Read-only, computed by the getter: no mirror. */
    {PROP_VALIDATED_RESOLUTION, "validated-resolution", "Validated resolution",
     "Kelm validated resolution", Kind::STRING, ENUM_NONE, 0, 0, 0, nullptr, NO_MIRROR, nullptr,
     Conv::NONE},
    {PROP_CROP_WIDTH, "crop-width", "Crop width", "Width of the cropped window", Kind::UINT,
     ENUM_NONE, 0, MAX_UINT, 0, nullptr, FIELD(crop_width), "crop.width", Conv::SAME},
    {PROP_CROP_HEIGHT, "crop-height", "Crop height", "Height of the cropped window", Kind::UINT,
     ENUM_NONE, 0, MAX_UINT, 0, nullptr, FIELD(crop_height), "crop.height", Conv::SAME},
    {PROP_JPEG_SNAPSHOT, "jpeg-snapshot", "JPEG-Snapshot", "Produces a single jpeg image",
     Kind::BOOLEAN, ENUM_NONE, 0, 0, FALSE, nullptr, FIELD(jpeg_snapshot), "snapshot",
     Conv::SNAPSHOT},
    /* Read by the element only, at the first frame of a stream. */
    {PROP_BUFFER_COUNT, "buffer-count", "Camera buffers",
     "Buffers the camera has per stream, used when the library does not report it: a "
     "frame that would leave the camera without a free buffer is copied instead of "
     "wrapped",
     Kind::UINT, ENUM_NONE, 1, 64, 4, nullptr, FIELD(buffer_count), nullptr, Conv::NONE},
};

#undef FIELD

constexpr guint N_PROPERTY_IDS = PROP_BUFFER_COUNT + 1;
constexpr guint8 NO_ROW = G_MAXUINT8;

/* Table row of each property id. */
constexpr std::array<guint8, N_PROPERTY_IDS> build_rows() {
  std::array<guint8, N_PROPERTY_IDS> rows{};
  for (guint8 &row : rows) row = NO_ROW;
  for (guint i = 0; i < G_N_ELEMENTS(properties); ++i) rows[properties[i].id] = guint8(i);
  return rows;
}
constexpr std::array<guint8, N_PROPERTY_IDS> rows_by_id = build_rows();

constexpr bool every_id_has_one_row() {
  for (guint id = 1; id < N_PROPERTY_IDS; ++id) {
    guint n = 0;
    for (const PropertyDesc &p : properties) n += p.id == id;
    if (n != 1) return false;
  }
  return rows_by_id[PROP_0] == NO_ROW;
}
static_assert(every_id_has_one_row(), "one table row per property id");

const PropertyDesc *find_property(guint id) {
  if (id >= N_PROPERTY_IDS || rows_by_id[id] == NO_ROW) return nullptr;
  return &properties[rows_by_id[id]];
}

template <typename T>
T &mirror(GstKELMSrcPrivate *priv, const PropertyDesc &desc) {
  return G_STRUCT_MEMBER(T, &priv->props, desc.field);
}

GParamSpec *make_pspec(const PropertyDesc &d) {
  const GParamFlags flags =
      GParamFlags(G_PARAM_STATIC_STRINGS |
                  (d.id == PROP_VALIDATED_RESOLUTION ? G_PARAM_READABLE : G_PARAM_READWRITE));
  switch (d.kind) {
    case Kind::UINT:
      return g_param_spec_uint(d.name, d.nick, d.blurb, d.min, d.max, d.default_value, flags);
    case Kind::INT:
      return g_param_spec_int(d.name, d.nick, d.blurb, gint(d.min), gint(d.max),
                              gint(d.default_value), flags);
    case Kind::BOOLEAN:
      return g_param_spec_boolean(d.name, d.nick, d.blurb, d.default_value, flags);
    case Kind::STRING: return g_param_spec_string(d.name, d.nick, d.blurb, d.default_text, flags);
    case Kind::ENUM:
      return g_param_spec_enum(d.name, d.nick, d.blurb, enum_type(d.enum_id), gint(d.default_value),
                               flags);
    case Kind::FRACTION:
      return gst_param_spec_fraction(d.name, d.nick, d.blurb, 0, G_MAXINT, G_MAXINT, 1, 0, 1,
                                     flags);
  }
  g_return_val_if_reached(nullptr);
}

/* ---- Setting ------------------------------------------------------------- */

/* The number a numeric property sends, worked out before the object lock
 * is taken (the saturation warning is logged on the element). */
guint32 library_number(GstKELMSrc *self, const PropertyDesc &d, guint32 value) {
  switch (d.conv) {
    case Conv::QUARTER_TURN: return quarter_turn(value);
    case Conv::CHANNEL: return kelm_channel_number(value);
    case Conv::KBIT: return kelm_kbit_to_bit(self, value);
    case Conv::DAYS: return value * SECONDS_PER_DAY; /* at most 3652 days: fits */
    case Conv::RC_MODE: return by_table(rc_modes, G_N_ELEMENTS(rc_modes), value);
    case Conv::RC_PRIO: return by_table(rc_prios, G_N_ELEMENTS(rc_prios), value);
    default: return value;
  }
}

guint32 numeric_value(const PropertyDesc &d, const GValue *value) {
  switch (d.kind) {
    case Kind::UINT: return g_value_get_uint(value);
    case Kind::INT: return guint32(g_value_get_int(value));
    case Kind::ENUM: return guint32(g_value_get_enum(value));
    default: return 0;
  }
}

/* Mirror and key of one property.  Called with the object lock held;
 * `number` is library_number() of a numeric value. */
void store(GstKELMSrcPrivate *priv, const PropertyDesc &d, const GValue *value, guint32 number) {
  KelmMap *settings = priv->props.settings;
  switch (d.kind) {
    case Kind::UINT:
      /* The mirror of "rotation" holds the quantised angle too. */
      mirror<guint>(priv, d) = d.conv == Conv::QUARTER_TURN ? number : g_value_get_uint(value);
      break;
    case Kind::INT: mirror<gint>(priv, d) = g_value_get_int(value); break;
    case Kind::ENUM: mirror<gint>(priv, d) = g_value_get_enum(value); break;
    case Kind::BOOLEAN: {
      const gboolean on = g_value_get_boolean(value);
      mirror<gboolean>(priv, d) = on;
      if (d.conv == Conv::SAR)
        kelm_map_set_string(settings, d.key, on ? "square" : "auto");
      else if (d.key)
        kelm_map_set_boolean(settings, d.key, d.conv == Conv::NEGATED ? !on : on);
      return;
    }
    case Kind::STRING: {
      gchar *&field = mirror<gchar *>(priv, d);
      g_free(field);
      field = g_value_dup_string(value);
      if (!d.key) return;
      /* The library takes no NULL text: an unset string sends no key. */
      if (field)
        kelm_map_set_string(settings, d.key, field);
      else
        kelm_map_remove(settings, d.key);
      return;
    }
    case Kind::FRACTION:
      priv->props.t_min_fps_num = gst_value_get_fraction_numerator(value);
      priv->props.t_min_fps_den = gst_value_get_fraction_denominator(value);
      kelm_map_set_uint32(settings, "trim.min_fps_num", guint32(priv->props.t_min_fps_num));
      kelm_map_set_uint32(settings, "trim.min_fps_den", guint32(priv->props.t_min_fps_den));
      return;
  }
  if (d.key) kelm_map_set_uint32(settings, d.key, number);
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
  GstKELMSrcPrivate *priv = self->priv;
  switch (d.kind) {
    case Kind::UINT: g_value_set_uint(value, mirror<guint>(priv, d)); break;
    case Kind::INT: g_value_set_int(value, mirror<gint>(priv, d)); break;
    case Kind::ENUM: g_value_set_enum(value, mirror<gint>(priv, d)); break;
    case Kind::BOOLEAN: g_value_set_boolean(value, mirror<gboolean>(priv, d)); break;
    case Kind::STRING:
      g_value_set_string(value, d.id == PROP_VALIDATED_RESOLUTION
                                    ? validate_resolution(self, format)
                                    : mirror<gchar *>(priv, d));
      break;
    case Kind::FRACTION:
      gst_value_set_fraction(value, priv->props.t_min_fps_num, priv->props.t_min_fps_den);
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
  for (const PropertyDesc &d : properties) {
    if (d.field == NO_MIRROR) continue;
    switch (d.kind) {
      case Kind::UINT: mirror<guint>(priv, d) = d.default_value; break;
      case Kind::INT:
      case Kind::ENUM: mirror<gint>(priv, d) = gint(d.default_value); break;
      case Kind::BOOLEAN: mirror<gboolean>(priv, d) = d.default_value; break;
      case Kind::STRING: mirror<gchar *>(priv, d) = g_strdup(d.default_text); break;
      case Kind::FRACTION:
        priv->props.t_min_fps_num = 0;
        priv->props.t_min_fps_den = 1;
        break;
    }
  }
}

void gst_kelm_src_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec) {
  GstKELMSrc *self = GST_KELM_SRC(object);
  const PropertyDesc *desc = find_property(id);
  if (!desc || id == PROP_VALIDATED_RESOLUTION) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    return;
  }
  /* Before the object lock: the state query takes it. */
  GstState state = GST_STATE_VOID_PENDING;
  gst_element_get_state(GST_ELEMENT(self), &state, nullptr, 0);
  if (desc->conv == Conv::SNAPSHOT && (state == GST_STATE_PAUSED || state == GST_STATE_PLAYING)) {
    GST_INFO_OBJECT(self, "\"jpeg-snapshot\" ignored while streaming");
    return;
  }
  const guint32 number = library_number(self, *desc, numeric_value(*desc, value));
  {
    ObjectLock lock(self);
    store(self->priv, *desc, value, number);
    /* What the fixation looked up no longer answers the new request. */
    if (id == PROP_RESOLUTION || id == PROP_SQUARE_PIXEL || id == PROP_CHANNEL)
      g_clear_pointer(&self->priv->lookup.validated, g_free);
  }
  /* Only the timestamp mode is read while a stream runs. */
  if (id != PROP_MONOLITH_TIMESTAMP_MODE && !mirroring_update && stream_running(self))
    GST_INFO_OBJECT(self, "\"%s\" set while streaming: takes effect at the next start", desc->name);
  /* GstBaseSrc's setter takes the object lock itself. */
  if (desc->conv == Conv::SNAPSHOT && g_value_get_boolean(value))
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
