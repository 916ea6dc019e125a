/* The camera's description: channels, inputs and their frame sources, the
 * default one and the JSON form (docs/simulated-camera-scenarios.md). */
#include <json-glib/json-glib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "sim-internal.h"

namespace kelmsim {

namespace {

/* Format codes and the names the scenario and profiles use for them. */
struct FormatName {
  uint32_t code;
  const char *name;
};
// The order here is also the order of the default channel's formats. read_format() and
// format_name() search the same table, so one new row makes a code known to reading, naming and
// the defaults alike.
constexpr FormatName format_names[] = {
    {KELM_FORMAT_H264, "h264"}, {KELM_FORMAT_H265, "h265"}, {KELM_FORMAT_JPEG, "jpeg"},
    {KELM_FORMAT_YUV, "yuv"},   {KELM_FORMAT_AV1, "av1"},
};

constexpr Resolution default_resolutions[] = {
    {1920, 1080}, {1280, 720}, {800, 600}, {640, 480}, {320, 240}};

// The base of each channel read from JSON: read_list() makes a fresh one per array element and
// read_channel() overlays the members given, so whatever a scenario leaves out keeps the value set
// here.
ChannelDesc default_channel() {
  ChannelDesc ch;
  ch.resolutions.assign(std::begin(default_resolutions), std::end(default_resolutions));
  for (const auto &f : format_names) ch.formats.push_back(f.code);
  // Must be kept equal to the largest entry of default_resolutions by hand. Only
  // default_scenario() shows these two numbers; a channel read from JSON gets its window from
  // read_channel().
  ch.crop_width = 1920;
  ch.crop_height = 1080;
  ch.profiles["default"] = {{"rotation", MapValue::of_uint32(0)}};
  ch.settings = {{"capture_mode", MapValue::of_uint32(1)}};
  return ch;
}

InputDesc default_input() {
  InputDesc in;
  in.info = {{"video_type", MapValue::of_uint32(0)}};
  return in;
}

/* ---- JSON reading ---------------------------------------------------------- */

bool fail(GError **error, const char *format, ...) G_GNUC_PRINTF(2, 3);
// The constant false lets callers write "return fail(...)". The finished text goes through "%s",
// so a percent sign that came from the JSON is not taken as a format again.
bool fail(GError **error, const char *format, ...) {
  va_list args;
  va_start(args, format);
  g_autofree gchar *text = g_strdup_vprintf(format, args);
  va_end(args);
  g_set_error(error, KELM_ERROR, KELM_ERROR_INVALID_ARGUMENT, "scenario: %s", text);
  return false;
}

/* Whether a node is a scalar of that type. */
bool holds(JsonNode *node, GType type) {
  // The match is exact, with no conversion: 30 is an integer and 30.0 a double, so 30.0 is refused
  // wherever an integer is asked for.
  return JSON_NODE_HOLDS_VALUE(node) && json_node_get_value_type(node) == type;
}

bool read_boolean(JsonNode *node, const char *key, bool &out, GError **error) {
  if (!holds(node, G_TYPE_BOOLEAN)) return fail(error, "\"%s\" must be a boolean", key);
  out = json_node_get_boolean(node);
  return true;
}

bool read_uint(JsonNode *node, const char *what, guint64 max, guint64 &out, GError **error) {
  if (!holds(node, G_TYPE_INT64)) return fail(error, "%s must be an integer", what);
  gint64 v = json_node_get_int(node);
  // The sign is tested before the cast, as a negative number turned unsigned would become a huge
  // one. out is written only on success.
  if (v < 0 || guint64(v) > max) return fail(error, "%s out of range", what);
  out = guint64(v);
  return true;
}

// The bound is 32 bits whatever T is, so even a gsize member such as buffer_size takes at most
// 4294967295.
template <typename T>
bool read_uint_into(JsonNode *node, const char *what, T &out, GError **error) {
  guint64 v = 0;
  if (!read_uint(node, what, G_MAXUINT32, v, error)) return false;
  out = T(v);
  return true;
}

// The JSON type alone picks the map type: 1 becomes a uint32, 1.0 a double, true a boolean. Null,
// objects and arrays are refused, and so are integers below 0 or above 32 bits.
bool read_value(JsonNode *node, const char *key, MapValue &out, GError **error) {
  if (!JSON_NODE_HOLDS_VALUE(node)) return fail(error, "value of \"%s\" must be a scalar", key);
  GType type = json_node_get_value_type(node);
  if (type == G_TYPE_INT64) {
    guint64 v = 0;
    if (!read_uint(node, key, G_MAXUINT32, v, error)) return false;
    out = MapValue::of_uint32(guint32(v));
  } else if (type == G_TYPE_BOOLEAN) {
    // This branch and the two below set only the type and its own field, so they count on out
    // being freshly made, as read_entries() does for each entry.
    out.type = KELM_MAP_TYPE_BOOLEAN;
    out.b = json_node_get_boolean(node);
  } else if (type == G_TYPE_DOUBLE) {
    out.type = KELM_MAP_TYPE_DOUBLE;
    out.d = json_node_get_double(node);
  } else if (type == G_TYPE_STRING) {
    out.type = KELM_MAP_TYPE_STRING;
    out.s = json_node_get_string(node);
  } else {
    return fail(error, "value of \"%s\" has no map type", key);
  }
  return true;
}

/* Calls read(key, value) on each member of a JSON object, in order, until
 * one answers false. */
template <typename Read>
bool read_members(JsonObject *object, Read read) {
  // Only the list itself is freed here; the key strings belong to the object, which must not be
  // changed while the loop runs.
  g_autoptr(GList) members = json_object_get_members(object);
  for (GList *l = members; l; l = l->next) {
    const char *key = static_cast<const char *>(l->data);
    if (!read(key, json_object_get_member(object, key))) return false;
  }
  return true;
}

bool read_entries(JsonNode *node, const char *what, MapEntries &out, GError **error) {
  if (!JSON_NODE_HOLDS_OBJECT(node)) return fail(error, "%s must be an object", what);
  // After a failure out may hold some of the entries. That stays unseen because parse_scenario()
  // fills a local scenario and drops it on error.
  out.clear();
  auto entry = [&](const char *key, JsonNode *v) {
    MapValue value;
    if (!read_value(v, key, value, error)) return false;
    out.emplace_back(key, std::move(value));
    return true;
  };
  if (!read_members(json_node_get_object(node), entry)) return false;
  // Entries are kept in ascending key order, the same order map_entries() promises for a map's
  // snapshot.
  std::sort(out.begin(), out.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
  return true;
}

bool parse_size_text(const char *text, Resolution &out) {
  unsigned w = 0, h = 0;
  char tail = 0;
  // The %c is there to catch trailing text: "640x480" converts two items and passes, "640x480p"
  // converts three and "640" only one, so both fail.
  if (sscanf(text, "%ux%u%c", &w, &h, &tail) != 2 || w == 0 || h == 0) return false;
  out = {w, h};
  return true;
}

// Accepts "1280x720" and [1280, 720] side by side in one array. The order given is kept, and
// largest() does not depend on it.
bool read_resolutions(JsonNode *node, std::vector<Resolution> &out, GError **error) {
  if (!JSON_NODE_HOLDS_ARRAY(node)) return fail(error, "\"resolutions\" must be an array");
  JsonArray *array = json_node_get_array(node);
  out.clear();
  for (guint i = 0; i < json_array_get_length(array); ++i) {
    JsonNode *item = json_array_get_element(array, i);
    Resolution r;
    if (holds(item, G_TYPE_STRING)) {
      if (!parse_size_text(json_node_get_string(item), r))
        return fail(error, "resolution \"%s\" is not WIDTHxHEIGHT", json_node_get_string(item));
    } else if (JSON_NODE_HOLDS_ARRAY(item) &&
               json_array_get_length(json_node_get_array(item)) == 2) {
      JsonArray *pair = json_node_get_array(item);
      if (!read_uint_into(json_array_get_element(pair, 0), "resolution width", r.width, error) ||
          !read_uint_into(json_array_get_element(pair, 1), "resolution height", r.height, error))
        return false;
    } else {
      return fail(error, "a resolution is \"WIDTHxHEIGHT\" or [width, height]");
    }
    out.push_back(r);
  }
  // Without this, largest() would answer 0x0, and the default crop window and the derived buffer
  // size would be built on that.
  if (out.empty()) return fail(error, "a channel needs at least one resolution");
  return true;
}

bool read_format(JsonNode *node, uint32_t &out, GError **error) {
  if (holds(node, G_TYPE_STRING)) {
    for (const auto &f : format_names)
      if (g_str_equal(f.name, json_node_get_string(node))) {
        out = f.code;
        return true;
      }
    return fail(error, "unknown format \"%s\"", json_node_get_string(node));
  }
  // A number is taken as the code itself, without a look in the table, so format_name() may answer
  // nullptr for it.
  return read_uint_into(node, "format", out, error);
}

bool read_crop_max(JsonNode *node, ChannelDesc &ch, GError **error) {
  // Both answers are reset first so that the window and the error never stand together: null
  // leaves 0x0 with KELM_ERROR_NOT_AVAILABLE, while [1280, 720] leaves that window with crop_error
  // 0.
  ch.crop_width = ch.crop_height = 0;
  ch.crop_error = 0;
  if (JSON_NODE_HOLDS_NULL(node)) {
    ch.crop_error = KELM_ERROR_NOT_AVAILABLE;
    return true;
  }
  if (JSON_NODE_HOLDS_VALUE(node)) {
    if (!read_uint_into(node, "crop_max code", ch.crop_error, error)) return false;
    // 0 means "no error" in crop_error, so a code of 0 would pass for a valid window of 0x0.
    if (ch.crop_error == 0) return fail(error, "\"crop_max\" error code must not be 0");
    return true;
  }
  if (!JSON_NODE_HOLDS_ARRAY(node) || json_array_get_length(json_node_get_array(node)) != 2)
    return fail(error, "\"crop_max\" is [width, height], null or an error code");
  JsonArray *pair = json_node_get_array(node);
  // The && stops at the first bad number, so the error is set once only; GLib does not allow
  // setting a GError over another.
  return read_uint_into(json_array_get_element(pair, 0), "crop width", ch.crop_width, error) &&
         read_uint_into(json_array_get_element(pair, 1), "crop height", ch.crop_height, error);
}

bool read_replay(JsonNode *node, ReplayDesc &out, GError **error) {
  if (!JSON_NODE_HOLDS_OBJECT(node)) return fail(error, "\"replay\" must be an object");
  auto member = [&](const char *key, JsonNode *v) {
    bool ok = true;
    if (g_str_equal(key, "frames")) {
      ok = read_uint_into(v, "replay frames", out.frames, error);
      // 0 is allowed and asks for one frame per pool buffer.
      if (ok && out.frames > 1024) return fail(error, "\"frames\" is 0 to 1024");
    } else if (g_str_equal(key, "frame_size")) {
      ok = read_uint_into(v, "replay frame_size", out.frame_size, error);
    } else if (g_str_equal(key, "paced")) {
      ok = read_boolean(v, key, out.paced, error);
    } else {
      return fail(error, "unknown replay member \"%s\"", key);
    }
    return ok;
  };
  return read_members(json_node_get_object(node), member);
}

// Overlays the members given on the defaults already in ch. Lists and maps are replaced as a
// whole, not merged: "formats": ["jpeg"] leaves a channel with JPEG alone.
bool read_channel(JsonNode *node, ChannelDesc &ch, GError **error) {
  if (!JSON_NODE_HOLDS_OBJECT(node)) return fail(error, "a channel must be an object");
  // The default crop depends on the resolutions, which may come later in the object or not at all,
  // so it is settled only after the last member.
  bool crop_given = false;
  auto member = [&](const char *key, JsonNode *v) {
    bool ok = true;
    if (g_str_equal(key, "number")) {
      ok = read_uint_into(v, key, ch.number, error);
    } else if (g_str_equal(key, "type")) {
      if (!holds(v, G_TYPE_STRING)) return fail(error, "\"type\" must be a string");
      ch.type = json_node_get_string(v);
    } else if (g_str_equal(key, "input")) {
      ok = read_uint_into(v, key, ch.input, error);
    } else if (g_str_equal(key, "resolutions")) {
      ok = read_resolutions(v, ch.resolutions, error);
    } else if (g_str_equal(key, "formats")) {
      if (!JSON_NODE_HOLDS_ARRAY(v)) return fail(error, "\"formats\" must be an array");
      ch.formats.clear();
      JsonArray *array = json_node_get_array(v);
      for (guint i = 0; ok && i < json_array_get_length(array); ++i) {
        uint32_t f = 0;
        ok = read_format(json_array_get_element(array, i), f, error);
        // A failed read pushes a 0 here, but ok then ends the loop and the whole channel is
        // dropped.
        ch.formats.push_back(f);
      }
    } else if (g_str_equal(key, "crop_max")) {
      ok = read_crop_max(v, ch, error);
      crop_given = true;
    } else if (g_str_equal(key, "framerate")) {
      if (!holds(v, G_TYPE_DOUBLE) && !holds(v, G_TYPE_INT64))
        return fail(error, "\"framerate\" must be a number");
      // Also converts an integer node, so 30 and 30.0 give the same rate.
      ch.framerate = json_node_get_double(v);
      // Written as a negated range so that a NaN, for which both comparisons are false, is refused
      // too.
      if (!(ch.framerate > 0.0 && ch.framerate <= 1000.0))
        return fail(error, "\"framerate\" out of range");
    } else if (g_str_equal(key, "max_streams")) {
      ok = read_uint_into(v, key, ch.max_streams, error);
    } else if (g_str_equal(key, "pool_size")) {
      ok = read_uint_into(v, key, ch.pool_size, error);
      if (ok && (ch.pool_size == 0 || ch.pool_size > 64))
        return fail(error, "\"pool_size\" is 1 to 64");
    } else if (g_str_equal(key, "buffer_size")) {
      ok = read_uint_into(v, key, ch.buffer_size, error);
    } else if (g_str_equal(key, "raw_stride_padding")) {
      ok = read_uint_into(v, key, ch.raw_stride_padding, error);
      if (ok && ch.raw_stride_padding > 4096)
        return fail(error, "\"raw_stride_padding\" is 0 to 4096");
    } else if (g_str_equal(key, "free_scaling")) {
      ok = read_boolean(v, key, ch.free_scaling, error);
    } else if (g_str_equal(key, "profiles")) {
      if (!JSON_NODE_HOLDS_OBJECT(v)) return fail(error, "\"profiles\" must be an object");
      // The built-in "default" profile goes as well, so a scenario that lists profiles must name
      // it again to keep it.
      ch.profiles.clear();
      auto profile = [&](const char *name, JsonNode *entries) {
        // The [] creates the profile before its entries are read, so an empty object still gives a
        // profile, one without entries.
        return read_entries(entries, name, ch.profiles[name], error);
      };
      ok = read_members(json_node_get_object(v), profile);
    } else if (g_str_equal(key, "settings")) {
      ok = read_entries(v, key, ch.settings, error);
    } else if (g_str_equal(key, "source")) {
      const char *text = holds(v, G_TYPE_STRING) ? json_node_get_string(v) : "";
      if (g_str_equal(text, "generated"))
        ch.source = SourceKind::generated;
      else if (g_str_equal(text, "scripted"))
        ch.source = SourceKind::scripted;
      else if (g_str_equal(text, "replay"))
        ch.source = SourceKind::replay;
      else
        return fail(error, "\"source\" is \"generated\", \"scripted\" or \"replay\"");
    } else if (g_str_equal(key, "replay")) {
      ok = read_replay(v, ch.replay, error);
    } else {
      return fail(error, "unknown channel member \"%s\"", key);
    }
    return ok;
  };
  if (!read_members(json_node_get_object(node), member)) return false;
  if (!crop_given) {
    // Replaces the 1920x1080 of default_channel(): with resolutions 1280x720 and 640x480 the
    // window becomes 1280x720.
    ch.crop_width = ch.largest().width;
    ch.crop_height = ch.largest().height;
  }
  return true;
}

bool read_input(JsonNode *node, InputDesc &in, GError **error) {
  if (!JSON_NODE_HOLDS_OBJECT(node)) return fail(error, "an input must be an object");
  JsonObject *object = json_node_get_object(node);
  MapEntries info;
  // Reads all members as map entries first, "number" included, so each of them must be a scalar.
  if (!read_entries(node, "input", info, error)) return false;
  in.info.clear();
  for (auto &[key, value] : info) {
    if (key == "number") {
      // Read again from its node, as a stricter check: true or 1.5 passes as a map value above but
      // is refused as a number here.
      if (!read_uint_into(json_object_get_member(object, "number"), "input number", in.number,
                          error))
        return false;
    } else {
      in.info.emplace_back(key, value);
    }
  }
  auto has_video_type = std::any_of(in.info.begin(), in.info.end(),
                                    [](const auto &e) { return e.first == "video_type"; });
  if (!has_video_type) {
    in.info.emplace_back("video_type", MapValue::of_uint32(0));
    // The appended entry lands at the end, behind a key such as "zoom", so the ascending order has
    // to be restored.
    std::sort(in.info.begin(), in.info.end(),
              [](const auto &a, const auto &b) { return a.first < b.first; });
  }
  return true;
}

template <typename T, typename Read>
bool read_list(JsonObject *root, const char *member, std::vector<T> &out, T (*make)(), Read read,
               GError **error) {
  // A list left out keeps the defaults already in out, while an empty array clears them and leaves
  // none.
  if (!json_object_has_member(root, member)) return true;
  JsonNode *node = json_object_get_member(root, member);
  if (!JSON_NODE_HOLDS_ARRAY(node)) return fail(error, "\"%s\" must be an array", member);
  JsonArray *array = json_node_get_array(node);
  out.clear();
  for (guint i = 0; i < json_array_get_length(array); ++i) {
    // An item that gives no number keeps the default 1, so two such items in one list are refused
    // as duplicates below.
    T item = make();
    if (!read(json_array_get_element(array, i), item, error)) return false;
    for (const T &other : out)
      if (other.number == item.number)
        return fail(error, "%s number %u given twice", member, item.number);
    out.push_back(std::move(item));
  }
  return true;
}

} /* namespace */

// Compares by area, and the first of equal areas wins. The product is taken in 64 bits, as 65536 x
// 65536 would wrap to 0 in 32.
Resolution ChannelDesc::largest() const {
  Resolution best;
  for (const Resolution &r : resolutions)
    if (guint64(r.width) * r.height > guint64(best.width) * best.height) best = r;
  return best;
}

bool ChannelDesc::has_format(uint32_t format) const {
  return std::find(formats.begin(), formats.end(), format) != formats.end();
}

gsize ChannelDesc::pool_buffer_size() const {
  gsize page = gsize(sysconf(_SC_PAGESIZE));
  Resolution r = largest();
  // The 64 KiB of room is added to the derived size only; a given buffer_size is just rounded to
  // pages. The 3 / 2 is a full luma plane plus chroma of half that size.
  gsize size = buffer_size ? buffer_size
                           : std::max((gsize(r.width) + raw_stride_padding) * r.height * 3 / 2,
                                      replay.frame_size) +
                                 64 * 1024;
  // Rounds up to whole pages, leaving exact multiples alone. For the default channel and 4096-byte
  // pages, 1920 * 1080 * 3 / 2 + 65536 = 3175936 becomes 776 pages, 3178496 bytes.
  return (size + page - 1) / page * page;
}

// The pointer leads into the channels vector, so it is good only while the scenario lives and that
// vector is unchanged.
const ChannelDesc *Scenario::channel(guint number) const {
  for (const ChannelDesc &ch : channels)
    if (ch.number == number) return &ch;
  return nullptr;
}

const InputDesc *Scenario::input(guint number) const {
  for (const InputDesc &in : inputs)
    if (in.number == number) return &in;
  return nullptr;
}

const char *format_name(uint32_t format) {
  for (const auto &f : format_names)
    if (f.code == format) return f.name;
  return nullptr;
}

// The one channel and the one input both have number 1, and the channel's input member is 1 too,
// so they belong together.
Scenario default_scenario() {
  Scenario s;
  s.channels.push_back(default_channel());
  s.inputs.push_back(default_input());
  return s;
}

namespace {

/* Deepest nesting of objects and arrays in a JSON text, strings skipped.
 * json-glib parses nesting by recursion and runs out of stack on a deep
 * enough text, so the depth is checked before the text is parsed. */
guint json_nesting(const gchar *json) {
  guint depth = 0, deepest = 0;
  bool in_string = false;
  for (const gchar *c = json; *c; ++c) {
    if (in_string) {
      // Steps over the escaped character so that \" does not end the string; the c[1] test keeps a
      // trailing backslash from carrying the loop past the terminator.
      if (*c == '\\' && c[1])
        ++c;
      else if (*c == '"')
        in_string = false;
    } else if (*c == '"') {
      in_string = true;
    } else if (*c == '{' || *c == '[') {
      deepest = std::max(deepest, ++depth);
    } else if ((*c == '}' || *c == ']') && depth > 0) {
      // The depth test above keeps a stray closer from wrapping the unsigned count. Braces and
      // brackets are not matched by kind; that is left to the parser.
      --depth;
    }
  }
  return deepest;
}

// The five are, for instance, the root object, the channels array, a channel, its resolutions
// array and a [width, height] pair.
constexpr guint kMaxNesting = 32; /* a scenario needs 5 */

} /* namespace */

bool parse_scenario(const gchar *json, Scenario &out, GError **error) {
  if (json_nesting(json) > kMaxNesting)
    return fail(error, "nested more than %u levels deep", kMaxNesting);
  g_autoptr(JsonParser) parser = json_parser_new();
  g_autoptr(GError) parse_error = nullptr;
  if (!json_parser_load_from_data(parser, json, -1, &parse_error))
    return fail(error, "%s", parse_error->message);
  JsonNode *root = json_parser_get_root(parser);
  // A text without any value leaves the parser with no root, hence the null test.
  if (!root || !JSON_NODE_HOLDS_OBJECT(root)) return fail(error, "the scenario must be an object");
  JsonObject *object = json_node_get_object(root);
  // Checked before anything is read, so that a misspelt "channel" is reported instead of quietly
  // leaving the default channel in place.
  auto known = [&](const char *key, JsonNode *) {
    return g_str_equal(key, "channels") || g_str_equal(key, "inputs") ||
           fail(error, "unknown member \"%s\"", key);
  };
  if (!read_members(object, known)) return false;

  // Starting from the defaults makes {} a valid scenario, and one that gives only "channels" keeps
  // the default input.
  Scenario s = default_scenario();
  if (!read_list(object, "channels", s.channels, default_channel, read_channel, error) ||
      !read_list(object, "inputs", s.inputs, default_input, read_input, error))
    return false;
  // The only write to out, so a caller's current scenario survives a failed parse untouched.
  out = std::move(s);
  return true;
}

} /* namespace kelmsim */
