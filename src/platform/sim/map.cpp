/* KelmMap: typed values by key.  Every call locks the map, so one map may be
 * used from several threads; kelm_map_get_string() hands out a pointer into
 * the map that stays valid until that key is set, removed or cleared. */
#include <cstring>
#include <map>
#include <mutex>

#include "kelm.h"
#include "sim-internal.h"

using kelmsim::MapEntries;
using kelmsim::MapValue;

namespace {

struct MapState {
  std::mutex lock;
  // The transparent comparator lets find() take a plain C string without building a std::string.
  // Keys stay sorted, which sets the order that kelm_map_foreach() and kelm_map_to_string()
  // follow.
  std::map<std::string, MapValue, std::less<>> values; /* guarded by lock */
};

} /* namespace */

struct _KelmMap {
  GObject parent_instance;
  MapState *state; /* created in init, deleted in finalize */
};

G_DEFINE_FINAL_TYPE(KelmMap, kelm_map, G_TYPE_OBJECT)

G_DEFINE_QUARK(kelm - error - quark, kelm_error)

static void kelm_map_finalize(GObject *object) {
  // No lock is taken: the last reference is gone, so no other caller may still be using the map.
  delete KELM_MAP(object)->state;
  G_OBJECT_CLASS(kelm_map_parent_class)->finalize(object);
}

static void kelm_map_class_init(KelmMapClass *klass) {
  G_OBJECT_CLASS(klass)->finalize = kelm_map_finalize;
}

// GObject allocates the instance as raw zeroed memory and runs no C++ constructors, so the mutex
// and the map live in a separate object made with new.
static void kelm_map_init(KelmMap *map) { map->state = new MapState; }

namespace {

// Replaces type and value together, so a key that held a string can become a uint32. The mutex is
// not recursive: callers must not hold it already.
void set_value(KelmMap *map, const gchar *key, MapValue value) {
  std::lock_guard<std::mutex> guard(map->state->lock);
  map->state->values.insert_or_assign(key, std::move(value));
}

/* Calls read(value) under the map's lock when the key holds a value of type
 * `type`; otherwise answers fallback. */
template <typename T, typename Read>
T get_value(KelmMap *map, const gchar *key, KelmMapType type, T fallback, Read read) {
  std::lock_guard<std::mutex> guard(map->state->lock);
  auto it = map->state->values.find(key);
  // A value of another type counts as missing and is never converted: asking for a uint32 where
  // the double 3.0 is stored gives the fallback.
  if (it == map->state->values.end() || it->second.type != type) return fallback;
  return read(it->second);
}

// Indexed by KelmMapType in kelm_map_get_string(), so the order must match the enum's values.
constexpr const char *type_names[] = {"none", "uint32", "boolean", "string", "double"};

void append_value(GString *out, const MapValue &v) {
  switch (v.type) {
    case KELM_MAP_TYPE_UINT32: g_string_append_printf(out, "%" G_GUINT32_FORMAT, v.u); break;
    case KELM_MAP_TYPE_BOOLEAN: g_string_append(out, v.b ? "true" : "false"); break;
    case KELM_MAP_TYPE_STRING: {
      // Quotes, backslashes, control characters and non-ASCII bytes come out as escapes, which
      // keeps the closing quote unambiguous.
      g_autofree gchar *escaped = g_strescape(v.s.c_str(), nullptr);
      g_string_append_printf(out, "\"%s\"", escaped);
      break;
    }
    case KELM_MAP_TYPE_DOUBLE: {
      gchar buf[G_ASCII_DTOSTR_BUF_SIZE];
      // Independent of the locale, where printf could write a decimal comma. A stored 3.0 comes
      // out as "3" and gets ".0" below; "1e+20", "inf" and "nan" each contain a character of the
      // tested set and stay as they are.
      g_ascii_dtostr(buf, sizeof buf, v.d);
      g_string_append(out, buf);
      /* Keep doubles apart from integers in the text. */
      if (!strpbrk(buf, ".eEna")) g_string_append(out, ".0");
      break;
    }
    case KELM_MAP_TYPE_NONE: g_string_append(out, "none"); break;
  }
}

} /* namespace */

KelmMap *kelm_map_new(void) { return KELM_MAP(g_object_new(KELM_TYPE_MAP, nullptr)); }

void kelm_map_set_uint32(KelmMap *map, const gchar *key, guint32 value) {
  g_return_if_fail(KELM_IS_MAP(map) && key);
  set_value(map, key, MapValue::of_uint32(value));
}

void kelm_map_set_boolean(KelmMap *map, const gchar *key, gboolean value) {
  g_return_if_fail(KELM_IS_MAP(map) && key);
  set_value(map, key, MapValue::of_boolean(value));
}

void kelm_map_set_string(KelmMap *map, const gchar *key, const gchar *value) {
  // A NULL value is refused and leaves the key as it was; it does not remove it.
  g_return_if_fail(KELM_IS_MAP(map) && key && value);
  set_value(map, key, MapValue::of_string(value));
}

void kelm_map_set_double(KelmMap *map, const gchar *key, gdouble value) {
  g_return_if_fail(KELM_IS_MAP(map) && key);
  set_value(map, key, MapValue::of_double(value));
}

guint32 kelm_map_get_uint32(KelmMap *map, const gchar *key, guint32 default_value) {
  g_return_val_if_fail(KELM_IS_MAP(map) && key, default_value);
  return get_value(map, key, KELM_MAP_TYPE_UINT32, default_value,
                   [](const MapValue &v) { return v.u; });
}

gboolean kelm_map_get_boolean(KelmMap *map, const gchar *key, gboolean default_value) {
  g_return_val_if_fail(KELM_IS_MAP(map) && key, default_value);
  return get_value(map, key, KELM_MAP_TYPE_BOOLEAN, default_value,
                   [](const MapValue &v) { return v.b; });
}

gdouble kelm_map_get_double(KelmMap *map, const gchar *key, gdouble default_value) {
  g_return_val_if_fail(KELM_IS_MAP(map) && key, default_value);
  return get_value(map, key, KELM_MAP_TYPE_DOUBLE, default_value,
                   [](const MapValue &v) { return v.d; });
}

// Does not go through get_value() because it tells two cases apart: a missing key gives
// default_value and no error, while a value of another type gives NULL and sets error, whatever
// the default.
const gchar *kelm_map_get_string(KelmMap *map, const gchar *key, const gchar *default_value,
                                 GError **error) {
  g_return_val_if_fail(KELM_IS_MAP(map) && key, default_value);
  g_return_val_if_fail(error == nullptr || *error == nullptr, default_value);
  std::lock_guard<std::mutex> guard(map->state->lock);
  auto it = map->state->values.find(key);
  if (it == map->state->values.end()) return default_value;
  if (it->second.type != KELM_MAP_TYPE_STRING) {
    g_set_error(error, KELM_ERROR, KELM_ERROR_INVALID_ARGUMENT,
                "key \"%s\" holds a %s, not a string", key, type_names[it->second.type]);
    return nullptr;
  }
  // The pointer outlives the lock. Changes to other keys don't disturb it, since std::map never
  // moves its nodes.
  return it->second.s.c_str();
}

// Presence is judged by type, so an entry of type KELM_MAP_TYPE_NONE reads as absent.
gboolean kelm_map_contains(KelmMap *map, const gchar *key) {
  return kelm_map_get_value_type(map, key) != KELM_MAP_TYPE_NONE;
}

KelmMapType kelm_map_get_value_type(KelmMap *map, const gchar *key) {
  g_return_val_if_fail(KELM_IS_MAP(map) && key, KELM_MAP_TYPE_NONE);
  std::lock_guard<std::mutex> guard(map->state->lock);
  auto it = map->state->values.find(key);
  return it == map->state->values.end() ? KELM_MAP_TYPE_NONE : it->second.type;
}

gboolean kelm_map_remove(KelmMap *map, const gchar *key) {
  g_return_val_if_fail(KELM_IS_MAP(map) && key, FALSE);
  std::lock_guard<std::mutex> guard(map->state->lock);
  auto it = map->state->values.find(key);
  if (it == map->state->values.end()) return FALSE;
  map->state->values.erase(it);
  return TRUE;
}

// Only tests for emptiness; kelm_map_clear() is what removes the entries.
gboolean kelm_map_empty(KelmMap *map) { return kelm_map_size(map) == 0; }

guint kelm_map_size(KelmMap *map) {
  g_return_val_if_fail(KELM_IS_MAP(map), 0);
  std::lock_guard<std::mutex> guard(map->state->lock);
  return guint(map->state->values.size());
}

void kelm_map_clear(KelmMap *map) {
  g_return_if_fail(KELM_IS_MAP(map));
  std::lock_guard<std::mutex> guard(map->state->lock);
  map->state->values.clear();
}

// On a shared key the source wins: {a: 1, b: 2} merged with {b: 3, c: 4} becomes {a: 1, b: 3, c:
// 4}.
void kelm_map_merge(KelmMap *destination, KelmMap *source) {
  g_return_if_fail(KELM_IS_MAP(destination) && KELM_IS_MAP(source));
  // Merging a map into itself would only write a snapshot back, possibly over newer values, and
  // end pointers from kelm_map_get_string().
  if (destination == source) return;
  /* Snapshot first: the two locks are never held together. */
  MapEntries entries = kelmsim::map_entries(source);
  // Held for the whole loop, so other threads see either none or all of the merged keys.
  std::lock_guard<std::mutex> guard(destination->state->lock);
  for (auto &[key, value] : entries)
    destination->state->values.insert_or_assign(std::move(key), std::move(value));
}

// Walks a snapshot: keys that func adds are not visited, and keys it removes still are. The key
// pointer belongs to the snapshot, so func must copy it to keep it.
void kelm_map_foreach(KelmMap *map, KelmMapForeachFunc func, gpointer user_data) {
  g_return_if_fail(KELM_IS_MAP(map) && func);
  /* Called without the lock, so that func may use the map. */
  for (const auto &[key, value] : kelmsim::map_entries(map))
    func(key.c_str(), value.type, user_data);
}

KelmMap *kelm_map_copy(KelmMap *map) {
  g_return_val_if_fail(KELM_IS_MAP(map), nullptr);
  KelmMap *copy = kelm_map_new();
  kelm_map_merge(copy, map);
  return copy;
}

gchar *kelm_map_to_string(KelmMap *map) {
  g_return_val_if_fail(KELM_IS_MAP(map), nullptr);
  MapEntries entries = kelmsim::map_entries(map);
  // Without this case the opening and closing pieces would join as "{  }", with two spaces.
  if (entries.empty()) return g_strdup("{ }");
  GString *out = g_string_new("{ ");
  bool first = true;
  for (const auto &[key, value] : entries) {
    if (!first) g_string_append(out, ", ");
    first = false;
    // Keys are written as they are, unlike string values, which append_value() quotes and escapes.
    g_string_append_printf(out, "%s: ", key.c_str());
    append_value(out, value);
  }
  g_string_append(out, " }");
  // FALSE frees only the GString wrapper; the caller gets the text and releases it with g_free().
  return g_string_free(out, FALSE);
}

namespace kelmsim {

// Copies the entries in key order under the lock, so callers can work on them at length without
// blocking the map.
MapEntries map_entries(KelmMap *map) {
  std::lock_guard<std::mutex> guard(map->state->lock);
  return MapEntries(map->state->values.begin(), map->state->values.end());
}

void map_set_value(KelmMap *map, const std::string &key, const MapValue &value) {
  // Passing the key as a C string cuts it at an embedded NUL.
  set_value(map, key.c_str(), value);
}

} /* namespace kelmsim */

namespace kelmsim {

// The caller owns the new map. If a key occurs twice in entries, the later one wins.
KelmMap *map_from_entries(const MapEntries &entries) {
  KelmMap *map = kelm_map_new();
  std::lock_guard<std::mutex> guard(map->state->lock);
  for (const auto &[key, value] : entries) map->state->values.insert_or_assign(key, value);
  return map;
}

} /* namespace kelmsim */
