/* Channels and inputs: the descriptions of the scenario in force, and the
 * resolution lookup.  A channel object names its channel by number and reads
 * the scenario at every call, as a handle on a camera's live channel would. */
#include <algorithm>
#include <cstring>

#include "kelm-sim.h"
#include "sim-internal.h"

using namespace kelmsim;

// Answers channel and input queries from copies of the scenario's descriptions. A handle is made
// by open_numbered() and holds just a number. The channel queries that need a description run
// through channel_query(), which opens a Call, yields to an injected fault, copies the description
// and passes it to a lambda that builds the result. Resolution requests go on to resolutions(),
// which checks the filter, and then to resolve(), which picks the sizes. channel_profile() and
// channel_gives_size() apply the same descriptions for callers in the kelmsim namespace.
struct _KelmChannel {
  GObject parent_instance;
  guint number;
};

struct _KelmInput {
  GObject parent_instance;
  guint number;
};

G_DEFINE_FINAL_TYPE(KelmChannel, kelm_channel, G_TYPE_OBJECT)
G_DEFINE_FINAL_TYPE(KelmInput, kelm_input, G_TYPE_OBJECT)

static void kelm_channel_class_init(KelmChannelClass *) {}
// Nothing to set up: GObject zero-fills a new instance, and open_numbered() stores the number
// right after creation.
static void kelm_channel_init(KelmChannel *) {}
static void kelm_input_class_init(KelmInputClass *) {}
static void kelm_input_init(KelmInput *) {}

namespace {

// Stands for "no format given". A filter that holds this very value is treated as if the key were
// absent.
constexpr guint32 any_format = G_MAXUINT32;

/* Sizes the "legacy" resolution texts name; the height depends on the
 * "default_video" standard where PAL and NTSC differ. */
struct NamedSize {
  const char *name;
  uint32_t width, pal_height, ntsc_height;
};
// Names match in any letter case: "CIF" asks for 352x288 under PAL and 352x240 under NTSC. An
// entry is only the size wished for; resolve() still has to find it among what the channel offers.
constexpr NamedSize named_sizes[] = {
    {"qcif", 176, 144, 120},     {"cif", 352, 288, 240},  {"2cif", 704, 288, 240},
    {"4cif", 704, 576, 480},     {"d1", 720, 576, 480},   {"qvga", 320, 240, 240},
    {"vga", 640, 480, 480},      {"svga", 800, 600, 600}, {"720p", 1280, 720, 720},
    {"1080p", 1920, 1080, 1080},
};

/* The refusal of a number the scenario has no channel or input for. */
bool not_found(GError **error, const char *what, guint number) {
  g_set_error(error, KELM_ERROR, KELM_ERROR_NOT_FOUND, "%s %u does not exist", what, number);
  return false;
}

// not_found() returns false, so the whole expression is true just when `out` was filled, and the
// error is set otherwise.
bool lookup_channel(KelmChannel *channel, ChannelDesc &out, GError **error) {
  return find_channel(channel->number, out) || not_found(error, "channel", channel->number);
}

/* A new channel or input handle (of `type`), as kelm_channel_get and
 * kelm_input_new make one: counted, traced and recorded, and refused when
 * the scenario has no `what` of that number. */
template <typename Handle, typename Desc>
Handle *open_numbered(const char *name, const char *what, GType type, bool (*find)(guint, Desc &),
                      guint number, GError **error) {
  Call call(name, error);
  call.arg("number", number);
  // Recorded before the fault check, so that a call made to fail by injection still shows up with
  // its number.
  record_number(name, gint(number));
  if (call.injected()) return call.finish<Handle *>(nullptr);
  Desc desc;
  // The description serves only as proof that the number exists and is then dropped. If a scenario
  // loaded later lacks the number, the handle stays valid but its queries fail with
  // KELM_ERROR_NOT_FOUND.
  if (!find(number, desc)) {
    not_found(call.error(), what, number);
    return call.finish<Handle *>(nullptr);
  }
  auto *handle = static_cast<Handle *>(g_object_new(type, nullptr));
  handle->number = number;
  return call.finish(handle);
}

// Returns false so that a bool function can refuse in one statement; lambdas that return a pointer
// need their own return of nullptr after it.
bool fail(GError **error, gint code, const char *message, const char *detail) {
  g_set_error(error, KELM_ERROR, code, "%s%s", message, detail ? detail : "");
  return false;
}

// Width and height are held against the largest resolution separately, not by area. With a largest
// of 1920x1080, 1280x722 passes, while 1281x720 (odd) and 1080x1920 (too high) do not.
bool even_and_within(const ChannelDesc &ch, uint32_t w, uint32_t h) {
  Resolution max = ch.largest();
  return w > 0 && h > 0 && w % 2 == 0 && h % 2 == 0 && w <= max.width && h <= max.height;
}

/* The answers to a resolution text, in the order of the channel's list.
 * Unknown texts answer nothing. */
std::vector<Resolution> resolve(const ChannelDesc &ch, const char *text, bool ntsc) {
  const auto &list = ch.resolutions;
  if (!text || !*text) return list;
  if (g_ascii_strcasecmp(text, "max") == 0) return {ch.largest()};
  if (g_ascii_strcasecmp(text, "min") == 0)
    return {
        *std::min_element(list.begin(), list.end(), [](const Resolution &a, const Resolution &b) {
          // The area is computed in 64 bits because a 32-bit product can wrap: 65536 x 65536 would
          // come out as 0. Of equal areas the earlier entry wins.
          return guint64(a.width) * a.height < guint64(b.width) * b.height;
        })};

  Resolution want;
  unsigned w = 0, h = 0;
  char tail = 0;
  // The extra %c detects trailing characters: "1280x720" converts two fields and is taken as a
  // size, "1280x720p" converts three and is not. "720p" converts one and goes on to the names.
  if (sscanf(text, "%ux%u%c", &w, &h, &tail) == 2) {
    want = {w, h};
  } else {
    for (const NamedSize &n : named_sizes)
      if (g_ascii_strcasecmp(text, n.name) == 0)
        want = {n.width, ntsc ? n.ntsc_height : n.pal_height};
    // No table entry has width 0, so a width still at 0 means that no name matched.
    if (want.width == 0) return {};
  }
  // A listed size is returned as it is, before scaling or rounding up is considered.
  for (const Resolution &r : list)
    if (r.width == want.width && r.height == want.height) return {r};
  if (ch.free_scaling && even_and_within(ch, want.width, want.height)) return {want};
  /* The nearest larger listed resolution: the smallest that covers the size. */
  const Resolution *best = nullptr;
  // Example without free scaling: for 800x600 and a list of 1920x1080, 1280x720 and 640x480, the
  // last does not cover the size and 1280x720 beats 1920x1080 by area. A size larger than every
  // entry, such as 3840x2160 here, gives an empty answer.
  for (const Resolution &r : list)
    if (r.width >= want.width && r.height >= want.height &&
        (!best || guint64(r.width) * r.height < guint64(best->width) * best->height))
      best = &r;
  if (best) return {*best};
  return {};
}

// False means that the filter was refused and the error is set; true with an empty `out` means
// that the request was valid but nothing fits.
bool resolutions(const ChannelDesc &ch, KelmMap *filter, std::vector<Resolution> &out,
                 GError **error) {
  guint32 format = filter ? kelm_map_get_uint32(filter, "format", any_format) : any_format;
  // Only codes without a name are refused here. A known format that this channel lacks is no error
  // and leads to an empty set further down.
  if (format != any_format && !format_name(format))
    return fail(error, KELM_ERROR_NOT_SUPPORTED, "unknown format code", nullptr);

  auto text_key = [&](const char *key, const char *fallback, GError **err) -> const char * {
    if (!filter) return fallback;
    // The text belongs to the filter map and lasts until its key changes, so it is used within
    // this call and not kept.
    return kelm_map_get_string(filter, key, fallback, err);
  };
  g_autoptr(GError) type_error = nullptr;
  const char *video = text_key("default_video", "PAL", &type_error);
  const char *sar = text_key("SAR", "auto", &type_error);
  const char *select = text_key("select", "legacy", &type_error);
  const char *legacy = text_key("legacy", nullptr, &type_error);
  // Tested before the values: a key of the wrong type also reads as NULL, and the checks below
  // would report it as a bad value instead of a bad type.
  if (type_error) {
    // The exchange leaves type_error NULL as ownership passes to the caller, otherwise g_autoptr
    // would free the error a second time.
    g_propagate_error(error, std::exchange(type_error, nullptr));
    return false;
  }
  // These keywords are compared with case, unlike the "legacy" texts: "pal" is refused, while
  // "QCIF" is accepted.
  if (!video || (strcmp(video, "PAL") != 0 && strcmp(video, "NTSC") != 0))
    return fail(error, KELM_ERROR_INVALID_ARGUMENT, "default_video must be PAL or NTSC", nullptr);
  if (!sar || (strcmp(sar, "square") != 0 && strcmp(sar, "auto") != 0))
    return fail(error, KELM_ERROR_INVALID_ARGUMENT, "SAR must be square or auto", nullptr);
  if (!select || strcmp(select, "legacy") != 0)
    return fail(error, KELM_ERROR_NOT_SUPPORTED, "unknown resolution selection: ", select);

  out.clear();
  if (format != any_format && !ch.has_format(format)) return true;
  /* Every resolution of the camera has square pixels, so "SAR" drops none. */
  out = resolve(ch, legacy, strcmp(video, "NTSC") == 0);
  return true;
}

} /* namespace */

namespace kelmsim {

// Merges the profile `name` with the one called `name` plus "." and the format's name; either
// alone is enough. The specific one is applied last: a base with rotation 0 and a specific one
// with rotation 90 give 90, and base keys it does not mention remain. On false, `out` is left as
// it was.
bool channel_profile(const ChannelDesc &ch, const char *name, uint32_t format, MapEntries &out) {
  auto base = ch.profiles.find(name);
  std::string specific = std::string(name) + "." + (format_name(format) ? format_name(format) : "");
  auto over = ch.profiles.find(specific);
  if (base == ch.profiles.end() && over == ch.profiles.end()) return false;
  std::map<std::string, MapValue> merged;
  if (base != ch.profiles.end())
    for (const auto &[k, v] : base->second) merged[k] = v;
  if (over != ch.profiles.end())
    for (const auto &[k, v] : over->second) merged[k] = v;
  // The std::map has sorted the entries, so they come out in ascending key order, one per key.
  out.assign(merged.begin(), merged.end());
  return true;
}

// Accepts what resolve() would return unchanged, without its rounding up: 800x600 may resolve to a
// listed 1280x720, yet it is not a size the channel gives.
bool channel_gives_size(const ChannelDesc &ch, uint32_t width, uint32_t height) {
  for (const Resolution &r : ch.resolutions)
    if (r.width == width && r.height == height) return true;
  return ch.free_scaling && even_and_within(ch, width, height);
}

} /* namespace kelmsim */

KelmChannel *kelm_channel_get(guint number, GError **error) {
  // The lookup function also fixes the description type, which the template deduces from its
  // second parameter.
  return open_numbered<KelmChannel>("kelm_channel_get", "channel", KELM_TYPE_CHANNEL, find_channel,
                                    number, error);
}

// Reads the handle alone, so it still answers when the scenario in force no longer has the
// channel.
guint kelm_channel_get_number(KelmChannel *channel) {
  g_return_val_if_fail(KELM_IS_CHANNEL(channel), 0);
  Call call("kelm_channel_get_number");
  call.arg("channel", channel->number);
  return guint(call.finish_number(channel->number));
}

/* The shape shared by the channel queries: bookkeeping, then the query on the
 * channel's current description. */
template <typename T, typename Query>
static T channel_query(const char *name, KelmChannel *channel, GError **error, Query query) {
  Call call(name, error);
  call.arg("channel", channel->number);
  // T() is the failure value of each query: NULL for maps and sets, FALSE for gboolean. An
  // injected fault returns before the lookup, so it hides a missing channel.
  if (call.injected()) return call.finish(T());
  ChannelDesc ch;
  if (!lookup_channel(channel, ch, call.error())) return call.finish(T());
  // The query works on a private copy without holding the simulation's lock, so a scenario loaded
  // meanwhile cannot change `ch` under it. It reports failure through call.error().
  T result = query(ch, call);
  // Decided at compile time, as only map results can go to result_map(). A NULL map means that the
  // query failed.
  if constexpr (std::is_same_v<T, KelmMap *>)
    if (result) call.result_map(result);
  return call.finish(result);
}

KelmMap *kelm_channel_get_settings(KelmChannel *channel, GError **error) {
  g_return_val_if_fail(KELM_IS_CHANNEL(channel), nullptr);
  // The map is built from a copy of the description, so a caller that changes it does not alter
  // the scenario.
  return channel_query<KelmMap *>(
      "kelm_channel_get_settings", channel, error,
      [](const ChannelDesc &ch, Call &) { return map_from_entries(ch.settings); });
}

guint32 *kelm_channel_get_resolutions(KelmChannel *channel, KelmMap *filter, GError **error) {
  g_return_val_if_fail(KELM_IS_CHANNEL(channel), nullptr);
  // Done ahead of channel_query(), so the filter is recorded even when a fault is injected or the
  // channel is missing. A NULL filter is recorded as an empty map.
  record_map("kelm_channel_get_resolutions", filter);
  return channel_query<guint32 *>(
      "kelm_channel_get_resolutions", channel, error,
      [&](const ChannelDesc &ch, Call &call) -> guint32 * {
        call.arg("filter", filter);
        std::vector<Resolution> found;
        if (!resolutions(ch, filter, found, call.error())) return nullptr;
        // One count plus two values per resolution: two resolutions take 5 values, or 20 bytes. An
        // empty result is still allocated, with count 0, so NULL is left to mean an error.
        auto *set = static_cast<guint32 *>(g_malloc((1 + 2 * found.size()) * sizeof(guint32)));
        set[0] = guint32(found.size());
        for (size_t i = 0; i < found.size(); ++i) {
          // Pairs follow the count: entry 0 fills set[1] and set[2], entry 1 fills set[3] and
          // set[4].
          set[1 + 2 * i] = found[i].width;
          set[2 + 2 * i] = found[i].height;
        }
        call.arg("count", set[0]);
        return set;
      });
}

KelmMap *kelm_channel_get_stream_profile(KelmChannel *channel, const gchar *name, guint32 format,
                                         GError **error) {
  g_return_val_if_fail(KELM_IS_CHANNEL(channel) && name, nullptr);
  return channel_query<KelmMap *>(
      "kelm_channel_get_stream_profile", channel, error,
      [&](const ChannelDesc &ch, Call &call) -> KelmMap * {
        call.arg("name", name);
        call.arg("format", format);
        // Needed before the lookup, because channel_profile() accepts an unknown code and would
        // answer with the base profile.
        if (!format_name(format)) {
          fail(call.error(), KELM_ERROR_NOT_SUPPORTED, "unknown format code", nullptr);
          return nullptr;
        }
        MapEntries entries;
        if (!channel_profile(ch, name, format, entries)) {
          fail(call.error(), KELM_ERROR_NOT_FOUND, "no such stream profile: ", name);
          return nullptr;
        }
        return map_from_entries(entries);
      });
}

KelmMap *kelm_channel_get_info(KelmChannel *channel, GError **error) {
  g_return_val_if_fail(KELM_IS_CHANNEL(channel), nullptr);
  return channel_query<KelmMap *>("kelm_channel_get_info", channel, error,
                                  [](const ChannelDesc &ch, Call &) {
                                    KelmMap *info = kelm_map_new();
                                    kelm_map_set_string(info, "type", ch.type.c_str());
                                    kelm_map_set_uint32(info, "number", ch.number);
                                    // The "input" key is present only for channels of type
                                    // "input"; callers should check for it before relying on its
                                    // value.
                                    if (ch.type == "input")
                                      kelm_map_set_uint32(info, "input", ch.input);
                                    kelm_map_set_double(info, "framerate", ch.framerate);
                                    return info;
                                  });
}

gboolean kelm_channel_get_crop_max(KelmChannel *channel, guint32 *width, guint32 *height,
                                   GError **error) {
  g_return_val_if_fail(KELM_IS_CHANNEL(channel), FALSE);
  return channel_query<gboolean>("kelm_channel_get_crop_max", channel, error,
                                 [&](const ChannelDesc &ch, Call &call) -> gboolean {
                                   // A nonzero crop_error is itself the error code to report. The
                                   // caller's width and height are then left untouched.
                                   if (ch.crop_error) {
                                     fail(call.error(), ch.crop_error, "crop window not available",
                                          nullptr);
                                     return FALSE;
                                   }
                                   // Either output may be NULL when the caller does not want that
                                   // value.
                                   if (width) *width = ch.crop_width;
                                   if (height) *height = ch.crop_height;
                                   call.arg("width", ch.crop_width);
                                   call.arg("height", ch.crop_height);
                                   return TRUE;
                                 });
}

KelmInput *kelm_input_new(guint number, GError **error) {
  return open_numbered<KelmInput>("kelm_input_new", "input", KELM_TYPE_INPUT, find_input, number,
                                  error);
}

KelmMap *kelm_input_get_info(KelmInput *input, GError **error) {
  g_return_val_if_fail(KELM_IS_INPUT(input), nullptr);
  // Follows the same steps as channel_query(), which cannot be used here because it looks up
  // channels only.
  Call call("kelm_input_get_info", error);
  call.arg("input", input->number);
  if (call.injected()) return call.finish<KelmMap *>(nullptr);
  InputDesc in;
  // Looked up anew at each call, so an input that has gone from the scenario since the handle was
  // made fails here.
  if (!find_input(input->number, in)) {
    not_found(call.error(), "input", input->number);
    return call.finish<KelmMap *>(nullptr);
  }
  KelmMap *info = map_from_entries(in.info);
  call.result_map(info);
  return call.finish(info);
}
