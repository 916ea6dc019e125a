/* The JSON-lines call trace (format in docs/simulated-camera-scenarios.md)
 * and the part of the call bookkeeping that feeds it. */
#include <json-glib/json-glib.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "sim-internal.h"

namespace kelmsim {

/* Whether a trace file is open: read without the lock by every call. */
std::atomic<bool> trace_on{false};

namespace {

// Held for every use of trace_file and for the whole of a write, so that lines from concurrent
// calls don't interleave.
std::mutex trace_lock;
FILE *trace_file = nullptr; /* guarded by trace_lock */

// The caller owns the returned node. In the NONE case the node is initialised again, which turns
// it from a value node into a JSON null.
JsonNode *value_node(const MapValue &v) {
  JsonNode *node = json_node_new(JSON_NODE_VALUE);
  switch (v.type) {
    case KELM_MAP_TYPE_UINT32: json_node_set_int(node, v.u); break;
    case KELM_MAP_TYPE_BOOLEAN: json_node_set_boolean(node, v.b); break;
    case KELM_MAP_TYPE_STRING: json_node_set_string(node, v.s.c_str()); break;
    case KELM_MAP_TYPE_DOUBLE: json_node_set_double(node, v.d); break;
    case KELM_MAP_TYPE_NONE: json_node_init_null(node); break;
  }
  return node;
}

// A null map gives an empty object, not JSON null, so the result always holds an object.
JsonNode *map_node(KelmMap *map) {
  JsonNode *node = json_node_new(JSON_NODE_OBJECT);
  JsonObject *object = json_object_new();
  if (map)
    for (const auto &[key, value] : map_entries(map))
      json_object_set_member(object, key.c_str(), value_node(value));
  json_node_take_object(node, object);
  return node;
}

} /* namespace */

bool trace_open(const gchar *path, GError **error) {
  FILE *file = fopen(path, "w");
  if (!file) {
    // errno is saved at once because later library calls may overwrite it.
    int err = errno;
    g_set_error(error, KELM_ERROR, KELM_ERROR_IO, "cannot open trace file %s: %s", path,
                g_strerror(err));
    return false;
  }
  // The new file is opened before the lock is taken, so a failed open returns with the current
  // trace still in place.
  std::lock_guard<std::mutex> guard(trace_lock);
  if (trace_file) fclose(trace_file);
  trace_file = file;
  trace_on.store(true, std::memory_order_release);
  return true;
}

void trace_close() {
  std::lock_guard<std::mutex> guard(trace_lock);
  if (trace_file) fclose(trace_file);
  trace_file = nullptr;
  trace_on.store(false, std::memory_order_release);
}

void trace_write(const gchar *line) {
  std::lock_guard<std::mutex> guard(trace_lock);
  // A call can see trace_on set just before trace_close() runs; its line then finds no file and is
  // dropped.
  if (!trace_file) return;
  fputs(line, trace_file);
  fputc('\n', trace_file);
  // Flushing per line hands each record to the system, so a later crash doesn't lose it.
  fflush(trace_file);
}

// Built by begin_trace(), so time is the monotonic clock in microseconds at that moment. It owns
// one reference to args and one to result_map.
struct Call::Trace {
  gint64 time = g_get_monotonic_time();
  JsonObject *args = json_object_new();
  JsonNode *result_map = nullptr;
  ~Trace() {
    json_object_unref(args);
    if (result_map) json_node_unref(result_map);
  }
};

void Call::begin_trace() { trace_ = new Trace; }

void Call::end_trace() { delete trace_; }

// Unlike result_map(), the trace_arg() overloads use trace_ unchecked, so begin_trace() must come
// first. Repeating a key replaces its value.
void Call::trace_arg(const char *key, gint64 value) {
  json_object_set_int_member(trace_->args, key, value);
}

// A null string is written as JSON null, which keeps it distinct from "".
void Call::trace_arg(const char *key, const char *value) {
  if (value)
    json_object_set_string_member(trace_->args, key, value);
  else
    json_object_set_null_member(trace_->args, key);
}

void Call::trace_arg(const char *key, KelmMap *map) {
  json_object_set_member(trace_->args, key, map_node(map));
}

// The map is converted here, so the line shows its entries as of this call. A second call replaces
// the first result.
void Call::result_map(KelmMap *map) {
  if (!trace_) return;
  if (trace_->result_map) json_node_unref(trace_->result_map);
  trace_->result_map = map_node(map);
}

// The result is the map if one was set, else the number if is_number, else ok.
void Call::trace_done(bool ok, gint64 number, bool is_number) {
  {
    JsonObject *line = json_object_new();
    json_object_set_int_member(line, "time", trace_->time);
    json_object_set_string_member(line, "call", name_);
    // The setter takes ownership of what it is given, so an extra reference is passed and ~Trace
    // can still release its own.
    json_object_set_object_member(line, "args", json_object_ref(trace_->args));
    if (trace_->result_map)
      json_object_set_member(line, "result", json_node_ref(trace_->result_map));
    else if (is_number)
      json_object_set_int_member(line, "result", number);
    else
      json_object_set_boolean_member(line, "result", ok);
    if (error_) {
      JsonObject *err = json_object_new();
      json_object_set_int_member(err, "code", error_->code);
      json_object_set_string_member(err, "message", error_->message);
      json_object_set_object_member(line, "error", err);
    }
    g_autoptr(JsonNode) root = json_node_new(JSON_NODE_OBJECT);
    json_node_take_object(root, line);
    // FALSE asks for compact output; with newlines in strings escaped, each record stays on one
    // line.
    g_autofree gchar *text = json_to_string(root, FALSE);
    trace_write(text);
  }
}

} /* namespace kelmsim */
