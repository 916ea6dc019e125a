/* Streams: the settings a stream is made from, its core (pool and frame
 * source), its lifetime, and the registry of live streams.
 *
 * A KelmStream owns its core through a shared pointer; the registry and the
 * control interface hold only weak pointers, and the producer thread of a
 * generated source holds neither: the last g_object_unref() finalizes the
 * stream, which stops and joins its source and frees its pool. */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

#include "kelm-sim.h"
#include "sim-internal.h"

using namespace kelmsim;

namespace kelmsim {

namespace {

/* The running-stream changes a stream was created for ("dynamic.*"). */
struct DynamicChanges {
  bool bitrate = false, compression = false, framerate = false, gop = false, trimflow = false;
};

/* The keys a running stream may change (kelm_stream_set_settings), each with
 * the "dynamic.*" key the stream must have been created with. */
struct Changeable {
  const char *key; /* a trailing '*' matches a prefix */
  bool DynamicChanges::*allowed;
  const char *needs;
};
constexpr Changeable changeable[] = {
    {"bitrate", &DynamicChanges::bitrate, "dynamic.bitrate"},
    {"compression", &DynamicChanges::compression, "dynamic.compression"},
    {"gop_length", &DynamicChanges::gop, "dynamic.gop"},
    {"framerate", &DynamicChanges::framerate, "dynamic.framerate"},
    {"trim.*", &DynamicChanges::trimflow, "dynamic.trimflow"},
};

/* The stream's state apart from the GObject. */
struct Core {
  guint id = 0;
  guint channel = 0;
  guint generation = 0;
  uint32_t format = 0;
  double max_framerate = 30.0;
  bool encodes = false; /* a generated source: renders and encodes each frame */
  /* The source fills given-back buffers at once (set at creation): only
   * then does a give-back take the core lock. */
  bool fills_given_back = false;
  DynamicChanges dynamic;     /* set at creation */
  std::unique_ptr<Pool> pool; /* set at creation, freed by shutdown() */

  std::mutex lock; /* the core lock: first in the lock order */
  /* Guarded by lock: */
  PictureConfig cfg;
  MapEntries trim;                  /* "trim.*" as last set */
  std::atomic<bool> started{false}; /* also read without the lock */
  bool dead = false;
  std::unique_ptr<FrameSource> source;

  /* Stops the source (joining its thread) and frees the pool. */
  void shutdown() {
    std::unique_ptr<FrameSource> gone;
    {
      std::lock_guard<std::mutex> guard(lock);
      dead = true;
      if (source) source->stop();
      gone = std::move(source);
    }
    gone.reset();
    pool.reset();
  }
};

struct Entry {
  const void *stream;
  guint channel;
  guint generation;
  std::weak_ptr<Core> core;
};

/* Live streams, the last stream of each channel and the addresses of
 * finalized streams.  Its lock is a leaf: nothing else is taken under it. */
struct Registry {
  std::mutex lock;
  std::vector<Entry> live;
  std::map<guint, std::unique_ptr<GWeakRef>> last;
  std::set<const void *> freed;
  std::atomic<size_t> n_freed{0}; /* freed.size(), read without the lock */
};

Registry &registry() {
  static Registry *r = new Registry;
  return *r;
}

guint next_stream_id() {
  static gint id = 0;
  return guint(g_atomic_int_add(&id, 1) + 1);
}

/* The cores of the live streams whose entries keep(entry) accepts, taken
 * out of the registry so that they are used without its lock. */
template <typename Keep>
std::vector<std::shared_ptr<Core>> live_cores(Keep keep) {
  std::vector<std::shared_ptr<Core>> cores;
  Registry &r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  for (const Entry &e : r.live)
    if (keep(e))
      if (auto core = e.core.lock()) cores.push_back(std::move(core));
  return cores;
}

/* Calls use(core) for each live stream of a channel (this generation) that
 * is not shut down, under its core lock. */
template <typename Use>
void with_channel_cores(guint channel, Use use) {
  guint generation = current_generation();
  auto cores = live_cores(
      [&](const Entry &e) { return e.channel == channel && e.generation == generation; });
  for (auto &core : cores) {
    std::lock_guard<std::mutex> guard(core->lock);
    if (!core->dead) use(*core);
  }
}

} /* namespace */

void streams_reset() {
  Registry &r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  for (auto &[channel, ref] : r.last) g_weak_ref_clear(ref.get());
  r.last.clear();
  r.freed.clear();
  r.n_freed.store(0, std::memory_order_release);
}

void poke_channel_streams(guint channel) {
  with_channel_cores(channel, [](Core &core) {
    if (core.started && core.source) core.source->poke();
    core.pool->refresh_wake();
  });
}

} /* namespace kelmsim */

void kelm_sim_break_descriptor(guint channel, KelmSimDescriptorFault fault) {
  with_channel_cores(channel, [&](Core &core) { core.pool->break_wake(fault); });
}

struct _KelmStream {
  GObject parent_instance;
  struct State {
    std::shared_ptr<Core> core;
  } * state; /* created in init, deleted in finalize */
};

G_DEFINE_FINAL_TYPE(KelmStream, kelm_stream, G_TYPE_OBJECT)

static void kelm_stream_finalize(GObject *object) {
  KelmStream *stream = KELM_STREAM(object);
  std::shared_ptr<Core> core = std::move(stream->state->core);
  delete stream->state;
  if (core) {
    {
      Registry &r = registry();
      std::lock_guard<std::mutex> guard(r.lock);
      r.live.erase(std::remove_if(r.live.begin(), r.live.end(),
                                  [&](const Entry &e) { return e.stream == stream; }),
                   r.live.end());
      r.freed.insert(stream);
      r.n_freed.store(r.freed.size(), std::memory_order_release);
    }
    core->shutdown();
    update_counters(core->generation, [](KelmSimCounters &c) { c.live_streams--; });
  }
  G_OBJECT_CLASS(kelm_stream_parent_class)->finalize(object);
}

static void kelm_stream_class_init(KelmStreamClass *klass) {
  G_OBJECT_CLASS(klass)->finalize = kelm_stream_finalize;
}

static void kelm_stream_init(KelmStream *stream) { stream->state = new _KelmStream::State; }

namespace {

/* ---- Settings -------------------------------------------------------------- */

/* The type every key the camera reads must have; keys not listed (or not
 * under a listed prefix) are accepted and ignored. */
struct KeyType {
  const char *key; /* a trailing '*' matches a prefix */
  KelmMapType type;
};
constexpr KeyType key_types[] = {
    /* Picture */
    {"channel", KELM_MAP_TYPE_UINT32},
    {"format", KELM_MAP_TYPE_UINT32},
    {"subformat", KELM_MAP_TYPE_STRING},
    {"width", KELM_MAP_TYPE_UINT32},
    {"height", KELM_MAP_TYPE_UINT32},
    {"rotation", KELM_MAP_TYPE_UINT32},
    {"horizontal_flip", KELM_MAP_TYPE_BOOLEAN},
    {"monochrome", KELM_MAP_TYPE_BOOLEAN},
    {"crop.*", KELM_MAP_TYPE_UINT32},
    {"framerate", KELM_MAP_TYPE_DOUBLE},
    {"SAR", KELM_MAP_TYPE_STRING},
    {"overlays", KELM_MAP_TYPE_STRING},
    {"ir.palette", KELM_MAP_TYPE_STRING},
    /* Encoder */
    {"gop_length", KELM_MAP_TYPE_UINT32},
    {"compression", KELM_MAP_TYPE_UINT32},
    {"bitrate", KELM_MAP_TYPE_UINT32},
    {"rc.*", KELM_MAP_TYPE_UINT32},
    {"abr.*", KELM_MAP_TYPE_UINT32},
    {"trim.*", KELM_MAP_TYPE_UINT32},
    {"h264.profile", KELM_MAP_TYPE_UINT32},
    {"h265.profile", KELM_MAP_TYPE_UINT32},
    {"layers", KELM_MAP_TYPE_BOOLEAN},
    {"sign", KELM_MAP_TYPE_BOOLEAN},
    {"snapshot", KELM_MAP_TYPE_BOOLEAN},
    /* Delivery */
    {"buffer.access", KELM_MAP_TYPE_UINT32},
    {"buffer.strategy", KELM_MAP_TYPE_UINT32},
    {"frame.chunks", KELM_MAP_TYPE_BOOLEAN},
    {"timestamp.type", KELM_MAP_TYPE_UINT32},
    {"socket.blocking", KELM_MAP_TYPE_BOOLEAN},
    {"dynamic.*", KELM_MAP_TYPE_BOOLEAN},
};

constexpr const char *type_names[] = {"none", "uint32", "boolean", "string", "double"};

bool key_matches(const char *pattern, const std::string &key) {
  size_t n = strlen(pattern);
  if (pattern[n - 1] == '*') return key.compare(0, n - 1, pattern, n - 1) == 0;
  return key == pattern;
}

bool refuse(GError **error, gint code, const char *format, ...) G_GNUC_PRINTF(3, 4);
bool refuse(GError **error, gint code, const char *format, ...) {
  va_list args;
  va_start(args, format);
  g_autofree gchar *text = g_strdup_vprintf(format, args);
  va_end(args);
  g_set_error_literal(error, KELM_ERROR, code, text);
  return false;
}

bool check_types(const MapEntries &entries, GError **error) {
  for (const auto &[key, value] : entries)
    for (const KeyType &k : key_types)
      if (key_matches(k.key, key) && value.type != k.type)
        return refuse(error, KELM_ERROR_INVALID_ARGUMENT, "\"%s\" must be a %s, not a %s",
                      key.c_str(), type_names[k.type], type_names[value.type]);
  return true;
}

/* Typed reads of a settings snapshot. */
struct Settings {
  std::map<std::string, MapValue> values;
  explicit Settings(const MapEntries &entries) : values(entries.begin(), entries.end()) {}
  bool has(const char *key) const { return values.count(key) != 0; }
  guint32 u(const char *key, guint32 fallback) const {
    auto it = values.find(key);
    return it == values.end() ? fallback : it->second.u;
  }
  bool b(const char *key, bool fallback) const {
    auto it = values.find(key);
    return it == values.end() ? fallback : it->second.b;
  }
  double d(const char *key, double fallback) const {
    auto it = values.find(key);
    return it == values.end() ? fallback : it->second.d;
  }
  const char *s(const char *key, const char *fallback) const {
    auto it = values.find(key);
    return it == values.end() ? fallback : it->second.s.c_str();
  }
};

/* Encoder values shared by stream creation and running-stream changes. */
bool check_encoder_values(const Settings &s, double max_framerate, GError **error) {
  if (s.u("compression", 0) > 100)
    return refuse(error, KELM_ERROR_INVALID_ARGUMENT, "compression %u is not 0 to 100",
                  s.u("compression", 0));
  if (s.has("gop_length") && s.u("gop_length", 1) == 0)
    return refuse(error, KELM_ERROR_INVALID_ARGUMENT, "gop_length must be at least 1");
  double rate = s.d("framerate", 0.0);
  if (!(rate >= 0.0) || rate > max_framerate + 1e-9)
    return refuse(error, KELM_ERROR_NOT_SUPPORTED, "frame rate %g is not available (at most %g)",
                  rate, max_framerate);
  return true;
}

bool quarter_turn(guint32 rotation) { return rotation == 90 || rotation == 270; }

/* Everything a new stream is made of, checked against its channel. */
struct Setup {
  ChannelDesc channel;
  PictureConfig cfg;
  DynamicChanges dynamic;
  MapEntries trim;
};

/* The checks of a new stream's settings, made in this order (the first
 * refusal is the one reported): the channel, then what the stream asks of
 * it. */

bool setup_channel(const Settings &s, ChannelDesc &ch, GError **error) {
  guint channel = s.u("channel", 1);
  if (channel == 0) channel = 1;
  if (!find_channel(channel, ch))
    return refuse(error, KELM_ERROR_NOT_FOUND, "channel %u does not exist", channel);
  return true;
}

/* The format, and for raw pictures the subformat. */
bool setup_format(const Settings &s, const ChannelDesc &ch, PictureConfig &cfg, GError **error) {
  cfg.format = s.u("format", KELM_FORMAT_H264);
  if (!format_name(cfg.format))
    return refuse(error, KELM_ERROR_NOT_SUPPORTED, "format %u is not supported", cfg.format);
  if (!ch.has_format(cfg.format))
    return refuse(error, KELM_ERROR_NOT_SUPPORTED, "channel %u does not give %s", ch.number,
                  format_name(cfg.format));
  if (cfg.format == KELM_FORMAT_YUV) {
    const char *sub = s.s("subformat", "NV12");
    if (strcmp(sub, "NV12") != 0 && strcmp(sub, "Y800") != 0)
      return refuse(error, KELM_ERROR_NOT_SUPPORTED, "raw subformat \"%s\" is not supported", sub);
    cfg.gray = strcmp(sub, "Y800") == 0;
    cfg.stride_padding = ch.raw_stride_padding;
  }
  return true;
}

/* Rotation (the "default" profile's when not given), flip and the picture
 * size: asked for in sensor orientation, kept in output orientation. */
bool setup_geometry(const Settings &s, const ChannelDesc &ch, PictureConfig &cfg, GError **error) {
  MapEntries profile;
  channel_profile(ch, "default", cfg.format, profile);
  guint32 rotation = s.u("rotation", Settings(profile).u("rotation", 0));
  if (rotation % 90 != 0 || rotation >= 360)
    return refuse(error, KELM_ERROR_NOT_SUPPORTED, "rotation %u is not supported", rotation);
  cfg.rotation = rotation;
  cfg.mirror = s.b("horizontal_flip", false);
  cfg.monochrome = s.b("monochrome", false);

  if (s.has("width") != s.has("height"))
    return refuse(error, KELM_ERROR_INVALID_ARGUMENT, "width and height go together");
  Resolution size = ch.resolutions.front();
  if (s.has("width")) size = {s.u("width", 0), s.u("height", 0)};
  if (!channel_gives_size(ch, size.width, size.height))
    return refuse(error, KELM_ERROR_NOT_SUPPORTED, "channel %u cannot give %ux%u", ch.number,
                  size.width, size.height);
  cfg.width = int(quarter_turn(rotation) ? size.height : size.width);
  cfg.height = int(quarter_turn(rotation) ? size.width : size.height);
  return true;
}

/* The crop window, inside the sensor area ("crop_max", or the largest
 * resolution when the channel has none). */
bool setup_crop(const Settings &s, const ChannelDesc &ch, PictureConfig &cfg, GError **error) {
  Resolution sensor = ch.crop_error ? ch.largest() : Resolution{ch.crop_width, ch.crop_height};
  cfg.sensor_width = int(sensor.width);
  cfg.sensor_height = int(sensor.height);
  cfg.crop_x = s.u("crop.x", 0);
  cfg.crop_y = s.u("crop.y", 0);
  if (s.has("crop.width") || s.has("crop.height")) {
    cfg.crop_width = s.u("crop.width", sensor.width > cfg.crop_x ? sensor.width - cfg.crop_x : 0);
    cfg.crop_height =
        s.u("crop.height", sensor.height > cfg.crop_y ? sensor.height - cfg.crop_y : 0);
    if (cfg.crop_width == 0 || cfg.crop_height == 0 ||
        guint64(cfg.crop_x) + cfg.crop_width > sensor.width ||
        guint64(cfg.crop_y) + cfg.crop_height > sensor.height)
      return refuse(error, KELM_ERROR_NOT_SUPPORTED,
                    "crop window %ux%u at (%u, %u) is outside %ux%u", cfg.crop_width,
                    cfg.crop_height, cfg.crop_x, cfg.crop_y, sensor.width, sensor.height);
  } else if (cfg.crop_x >= sensor.width || cfg.crop_y >= sensor.height) {
    return refuse(error, KELM_ERROR_NOT_SUPPORTED, "crop position (%u, %u) is outside %ux%u",
                  cfg.crop_x, cfg.crop_y, sensor.width, sensor.height);
  }
  return true;
}

/* Frame rate, rate control, profiles and the encoder's options. */
bool setup_encoder(const Settings &s, const ChannelDesc &ch, PictureConfig &cfg, GError **error) {
  if (!check_encoder_values(s, ch.framerate, error)) return false;
  cfg.framerate = s.d("framerate", 0.0) > 0.0 ? s.d("framerate", 0.0) : ch.framerate;
  cfg.gop_length = s.u("gop_length", cfg.gop_length);
  cfg.compression = s.u("compression", cfg.compression);
  cfg.rc_mode = s.u("rc.mode", cfg.rc_mode);
  if (cfg.rc_mode < 1 || cfg.rc_mode > 3)
    return refuse(error, KELM_ERROR_INVALID_ARGUMENT, "rc.mode %u is not 1, 2 or 3", cfg.rc_mode);
  cfg.bitrate = s.u("bitrate", 0);
  cfg.h264_profile = s.u("h264.profile", cfg.h264_profile);
  if (cfg.h264_profile > 2)
    return refuse(error, KELM_ERROR_INVALID_ARGUMENT, "h264.profile %u is not 0, 1 or 2",
                  cfg.h264_profile);
  if (s.u("h265.profile", 0) > 1)
    return refuse(error, KELM_ERROR_INVALID_ARGUMENT, "h265.profile %u is not 0 or 1",
                  s.u("h265.profile", 0));
  cfg.layers = s.b("layers", false) && cfg.format == KELM_FORMAT_AV1;
  cfg.sign = s.b("sign", false);
  cfg.gdr = s.u("trim.gdr", 0);
  return true;
}

bool make_setup(const MapEntries &entries, Setup &out, GError **error) {
  if (!check_types(entries, error)) return false;
  Settings s(entries);
  if (!setup_channel(s, out.channel, error)) return false;
  using Check = bool (*)(const Settings &, const ChannelDesc &, PictureConfig &, GError **);
  for (Check check : {setup_format, setup_geometry, setup_crop, setup_encoder})
    if (!check(s, out.channel, out.cfg, error)) return false;
  for (const Changeable &c : changeable) out.dynamic.*(c.allowed) = s.b(c.needs, false);
  for (const auto &[key, value] : entries)
    if (key_matches("trim.*", key)) out.trim.emplace_back(key, value);
  return true;
}

/* Counts the live streams of the channel (this generation) and registers the
 * new one, in one hold of the registry lock; false when the channel is full. */
bool register_stream(KelmStream *stream, const std::shared_ptr<Core> &core, guint max_streams) {
  Registry &r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  guint live = guint(std::count_if(r.live.begin(), r.live.end(), [&](const Entry &e) {
    return e.channel == core->channel && e.generation == core->generation;
  }));
  if (live >= max_streams) return false;
  r.live.push_back({stream, core->channel, core->generation, core});
  r.freed.erase(stream);
  r.n_freed.store(r.freed.size(), std::memory_order_release);
  auto &last = r.last[core->channel];
  if (!last) {
    last = std::make_unique<GWeakRef>();
    g_weak_ref_init(last.get(), nullptr);
  }
  g_weak_ref_set(last.get(), stream);
  return true;
}

/* Calls on a stream after its last reference: counted, refused, and the
 * freed object is not touched. */
bool after_free(const void *stream, Call &call) {
  {
    Registry &r = registry();
    /* No stream was finalized since the reset: nothing to look up. */
    if (r.n_freed.load(std::memory_order_acquire) == 0) return false;
    std::lock_guard<std::mutex> guard(r.lock);
    if (!r.freed.count(stream)) return false;
  }
  update_counters(current_generation(), [](KelmSimCounters &c) { c.calls_after_free++; });
  g_set_error_literal(call.error(), KELM_ERROR, KELM_ERROR_INVALID_STATE,
                      "stream already released");
  return true;
}

/* The common entry of the stream calls: bookkeeping, faults, and the check
 * for a released stream.  The core, or NULL with call.error() set. */
Core *enter(KelmStream *stream, Call &call) {
  if (after_free(stream, call)) return nullptr;
  g_return_val_if_fail(KELM_IS_STREAM(stream), nullptr);
  Core *core = stream->state->core.get();
  call.arg("stream", core->id);
  if (call.injected()) return nullptr;
  return core;
}

} /* namespace */

KelmStream *kelm_stream_new(KelmMap *settings, gpointer reserved, GError **error) {
  g_return_val_if_fail(KELM_IS_MAP(settings), nullptr);
  g_return_val_if_fail(reserved == nullptr, nullptr);
  Call call("kelm_stream_new", error);
  call.arg("settings", settings);
  MapEntries entries = map_entries(settings);
  record_map("kelm_stream_new", settings);
  if (call.injected()) return call.finish<KelmStream *>(nullptr);

  Setup setup;
  if (!make_setup(entries, setup, call.error())) return call.finish<KelmStream *>(nullptr);

  auto core = std::make_shared<Core>();
  core->id = next_stream_id();
  core->channel = setup.channel.number;
  core->generation = current_generation();
  core->format = setup.cfg.format;
  core->max_framerate = setup.channel.framerate;
  core->encodes = setup.channel.source == SourceKind::generated;
  core->dynamic = setup.dynamic;
  core->cfg = setup.cfg;
  core->trim = setup.trim;
  core->pool = Pool::create(core->channel, core->id, core->generation, setup.channel.pool_size,
                            setup.channel.pool_buffer_size(), call.error());
  if (!core->pool) return call.finish<KelmStream *>(nullptr);
  if (setup.channel.source == SourceKind::scripted) {
    core->source = make_scripted_source(*core->pool);
  } else {
    std::string message;
    core->source = setup.channel.source == SourceKind::replay
                       ? make_replay_source(*core->pool, setup.cfg, setup.channel.replay,
                                            setup.channel.pool_size, message)
                       : make_generated_source(*core->pool, setup.cfg, message);
    if (!core->source) {
      g_set_error(call.error(), KELM_ERROR, KELM_ERROR_NOT_SUPPORTED, "%s", message.c_str());
      return call.finish<KelmStream *>(nullptr);
    }
  }

  core->fills_given_back = core->source->fills_given_back();

  auto *stream = KELM_STREAM(g_object_new(KELM_TYPE_STREAM, nullptr));
  if (!register_stream(stream, core, setup.channel.max_streams)) {
    g_object_unref(stream); /* no core yet: finalize leaves the counters alone */
    g_set_error(call.error(), KELM_ERROR, KELM_ERROR_BUSY,
                "channel %u has no stream left (%u in use)", core->channel,
                setup.channel.max_streams);
    core->shutdown();
    return call.finish<KelmStream *>(nullptr);
  }
  stream->state->core = core;
  update_counters(core->generation, [](KelmSimCounters &c) { c.live_streams++; });
  call.arg("id", core->id);
  return call.finish(stream);
}

gint kelm_stream_get_fd(KelmStream *stream, GError **error) {
  Call call("kelm_stream_get_fd", error);
  Core *core = enter(stream, call);
  if (!core) return gint(call.finish_number(-1));
  return gint(call.finish_number(core->pool->wake_fd()));
}

guint32 kelm_stream_get_id(KelmStream *stream) {
  Call call("kelm_stream_get_id");
  if (after_free(stream, call)) return 0;
  g_return_val_if_fail(KELM_IS_STREAM(stream), 0);
  return guint32(call.finish_number(stream->state->core->id));
}

gboolean kelm_stream_start(KelmStream *stream, GError **error) {
  Call call("kelm_stream_start", error);
  Core *core = enter(stream, call);
  if (!core) return call.finish(FALSE);
  {
    std::lock_guard<std::mutex> guard(core->lock);
    if (core->started) {
      g_set_error(call.error(), KELM_ERROR, KELM_ERROR_INVALID_STATE,
                  "stream %u is already started", core->id);
      return call.finish(FALSE);
    }
    core->started = true;
    core->source->start();
    core->pool->refresh_wake();
  }
  update_counters(core->generation, [](KelmSimCounters &c) { c.started_streams++; });
  return call.finish(TRUE);
}

KelmMap *kelm_stream_get_info(KelmStream *stream, GError **error) {
  Call call("kelm_stream_get_info", error);
  Core *core = enter(stream, call);
  if (!core) return call.finish<KelmMap *>(nullptr);
  PictureConfig cfg;
  {
    std::lock_guard<std::mutex> guard(core->lock);
    cfg = core->cfg;
  }
  KelmMap *info = kelm_map_new();
  kelm_map_set_uint32(info, "width", guint32(cfg.width));
  kelm_map_set_uint32(info, "height", guint32(cfg.height));
  kelm_map_set_double(info, "framerate", cfg.framerate);
  kelm_map_set_uint32(info, "rotation", cfg.rotation);
  kelm_map_set_boolean(info, "horizontal_flip", cfg.mirror);
  kelm_map_set_uint32(info, "format", cfg.format);
  kelm_map_set_uint32(info, "channel", core->channel);
  kelm_map_set_uint32(info, "id", core->id);
  kelm_map_set_uint32(info, "buffer_count", core->pool->n_buffers());
  /* A generated frame is rendered and encoded within its frame period, or
   * the camera falls behind: that period is its encoder delay. */
  kelm_map_set_uint32(info, "encoder_delay",
                      core->encodes && cfg.framerate > 0 ? guint32(1e6 / cfg.framerate) : 0);
  call.result_map(info);
  return call.finish(info);
}

gboolean kelm_stream_set_settings(KelmStream *stream, KelmMap *settings, GError **error) {
  Call call("kelm_stream_set_settings", error);
  Core *core = enter(stream, call);
  g_return_val_if_fail(KELM_IS_MAP(settings), FALSE);
  call.arg("settings", settings);
  record_map("kelm_stream_set_settings", settings);
  if (!core) return call.finish(FALSE);

  MapEntries entries = map_entries(settings);
  if (!check_types(entries, call.error())) return call.finish(FALSE);
  for (const auto &entry : entries) {
    const std::string &key = entry.first;
    const Changeable *c =
        std::find_if(std::begin(changeable), std::end(changeable),
                     [&](const Changeable &c) { return key_matches(c.key, key); });
    if (c == std::end(changeable)) {
      refuse(call.error(), KELM_ERROR_NOT_SUPPORTED, "\"%s\" cannot change on a running stream",
             key.c_str());
      return call.finish(FALSE);
    }
    if (!(core->dynamic.*(c->allowed))) {
      refuse(call.error(), KELM_ERROR_NOT_SUPPORTED, "stream %u was not created with \"%s\"",
             core->id, c->needs);
      return call.finish(FALSE);
    }
  }
  Settings s(entries);
  if (!check_encoder_values(s, core->max_framerate, call.error())) return call.finish(FALSE);
  if (s.has("framerate") && s.d("framerate", 0.0) <= 0.0) {
    refuse(call.error(), KELM_ERROR_NOT_SUPPORTED, "frame rate must be above 0");
    return call.finish(FALSE);
  }

  std::lock_guard<std::mutex> guard(core->lock);
  PictureConfig cfg = core->cfg;
  cfg.bitrate = s.u("bitrate", cfg.bitrate);
  cfg.compression = s.u("compression", cfg.compression);
  cfg.gop_length = s.u("gop_length", cfg.gop_length);
  cfg.framerate = s.d("framerate", cfg.framerate);
  cfg.gdr = s.u("trim.gdr", cfg.gdr);
  std::string message;
  if (!core->source->reconfigure(cfg, message)) {
    refuse(call.error(), KELM_ERROR_NOT_SUPPORTED, "%s", message.c_str());
    return call.finish(FALSE);
  }
  core->cfg = cfg;
  for (const auto &entry : entries)
    if (key_matches("trim.*", entry.first)) {
      auto it = std::find_if(core->trim.begin(), core->trim.end(),
                             [&](const auto &e) { return e.first == entry.first; });
      if (it != core->trim.end())
        it->second = entry.second;
      else
        core->trim.emplace_back(entry.first, entry.second);
    }
  return call.finish(TRUE);
}

gboolean kelm_stream_force_key_frame(KelmStream *stream, GError **error) {
  Call call("kelm_stream_force_key_frame", error);
  Core *core = enter(stream, call);
  if (!core) return call.finish(FALSE);
  {
    std::lock_guard<std::mutex> guard(core->lock);
    core->source->force_key();
  }
  update_counters(core->generation, [](KelmSimCounters &c) { c.key_frame_requests++; });
  return call.finish(TRUE);
}

KelmBuffer *kelm_stream_get_buffer(KelmStream *stream, GError **error) {
  Call call("kelm_stream_get_buffer", error);
  Core *core = enter(stream, call);
  if (!core) return call.finish<KelmBuffer *>(nullptr);
  if (!core->started.load(std::memory_order_acquire)) {
    g_set_error(call.error(), KELM_ERROR, KELM_ERROR_NOT_STARTED, "stream %u is not started",
                core->id);
    return call.finish<KelmBuffer *>(nullptr);
  }
  return call.finish(core->pool->hand_out(call.error()));
}

gboolean kelm_stream_buffer_unref(KelmStream *stream, KelmBuffer **buffer, GError **error) {
  g_return_val_if_fail(buffer && KELM_IS_BUFFER(*buffer), FALSE);
  Call call("kelm_stream_buffer_unref", error);
  Core *core = enter(stream, call);
  if (!core) return call.finish(FALSE);
  if (!core->pool->give_back(*buffer, call.error())) return call.finish(FALSE);
  *buffer = nullptr;
  if (core->fills_given_back) {
    std::lock_guard<std::mutex> guard(core->lock);
    if (core->started) core->source->poke();
  }
  return call.finish(TRUE);
}

KelmStream *kelm_sim_last_stream(guint channel) {
  Registry &r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.last.find(channel);
  if (it == r.last.end()) return nullptr;
  return static_cast<KelmStream *>(g_weak_ref_get(it->second.get()));
}

gboolean kelm_sim_find_pool_buffer(gconstpointer data, guint *stream_id, guint *buffer,
                                   gint64 *ready_time) {
  for (auto &core : live_cores([](const Entry &) { return true; })) {
    /* Under the core lock the pool outlives the look-up (shutdown frees it
     * after marking the core dead). */
    std::lock_guard<std::mutex> guard(core->lock);
    guint index = 0;
    gint64 ready = 0;
    if (core->dead || !core->pool || !core->pool->locate(data, index, ready)) continue;
    if (stream_id) *stream_id = core->id;
    if (buffer) *buffer = index;
    if (ready_time) *ready_time = ready;
    return TRUE;
  }
  return FALSE;
}
