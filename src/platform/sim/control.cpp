/* The simulation's process-wide state and its control interface
 * (kelm-sim.h): the scenario in force, scripted frames, injected faults, call
 * counts, recordings and counters.  Everything here is guarded by one lock,
 * the last in the lock order (sim-internal.h). */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "kelm-sim.h"
#include "sim-internal.h"

namespace kelmsim {

/* Resets the stream registry (stream.cpp). */
void streams_reset();

namespace {

struct Fault {
  guint skip = 0;
  guint count = 0;
  gint code = KELM_ERROR_FAILED;
  std::string message;
};

/* The arguments of one call, the last KELM_SIM_RECORDED of them: memory
 * stays bounded however much traffic a long test makes. */
template <typename T>
struct Recording {
  std::deque<T> kept;
  guint dropped = 0; /* older ones, no longer kept */

  void add(T value) {
    kept.push_back(std::move(value));
    if (kept.size() > KELM_SIM_RECORDED) {
      kept.pop_front();
      ++dropped;
    }
  }
  /* The n-th since the reset (n from 0; -1 = the last one), or NULL. */
  const T *at(gint n) const {
    const gint64 total = gint64(dropped) + gint64(kept.size());
    const gint64 index = (n < 0 ? total + n : n) - gint64(dropped);
    return index >= 0 && index < gint64(kept.size()) ? &kept[gsize(index)] : nullptr;
  }
};

struct Sim {
  std::mutex lock;
  std::condition_variable idle;       /* counters changed */
  std::atomic<guint> idle_waiters{0}; /* threads in kelm_sim_wait_idle */
  Scenario scenario = default_scenario();
  guint generation = 1;
  KelmSimCounters counters{};
  /* Never erased (a reset zeroes them), so that threads may keep pointers. */
  std::map<std::string, std::atomic<guint>, std::less<>> call_counts;
  std::vector<struct ThreadCalls *> call_threads; /* threads that count calls */
  /* Every pool's loans and replayed frames; the counters and the replay
   * stats hold those of the pools gone (this generation's). */
  std::vector<PoolCounts *> pools;
  std::map<std::string, Fault, std::less<>> faults;
  std::map<std::string, Recording<MapEntries>, std::less<>> maps;
  std::map<std::string, Recording<gint>, std::less<>> numbers;
  std::map<guint, std::deque<FrameData>> scripted; /* by channel */
  /* The scripted source that takes a channel's frames: the one started
   * last, as a camera feeds its newest client, so that a stream kept alive
   * only by buffers still held downstream does not take them. */
  std::map<guint, guint64> scripted_owner;
  std::map<guint, guint> spurious;         /* by channel */
  std::atomic<bool> spurious_armed{false}; /* spurious was set since the reset */
  KelmSimReplayStats replay{};
};

/* Reads the two environment variables once; empty values count as unset. */
void load_environment(Sim &s) {
  const char *scenario = g_getenv("KELM_SIM_SCENARIO");
  if (scenario && *scenario) {
    g_autofree gchar *text = nullptr;
    g_autoptr(GError) error = nullptr;
    if (!g_file_get_contents(scenario, &text, nullptr, &error) ||
        !parse_scenario(text, s.scenario, &error))
      g_warning("KELM_SIM_SCENARIO %s: %s; using the default scenario", scenario, error->message);
  }
  const char *trace = g_getenv("KELM_SIM_TRACE");
  if (trace && *trace) {
    g_autoptr(GError) error = nullptr;
    if (!trace_open(trace, &error)) g_warning("KELM_SIM_TRACE %s: %s", trace, error->message);
  }
}

Sim &sim() {
  /* Created on first use and kept for the life of the process. */
  static Sim *s = [] {
    Sim *created = new Sim;
    load_environment(*created);
    return created;
  }();
  return *s;
}

using Guard = std::lock_guard<std::mutex>;

bool to_frame_data(const KelmSimFrame &in, FrameData &out) {
  if (in.n_chunks > KELM_SIM_MAX_CHUNKS) return false;
  out.frame_type = in.frame_type;
  out.header_size = in.header_size;
  out.timestamp = in.timestamp;
  out.custom_timestamp = in.custom_timestamp;
  out.complete = !in.incomplete;
  out.shown = !in.hidden;
  out.no_frame = in.no_frame;
  out.no_fd = in.no_fd;
  out.page_align = in.page_align;
  out.fail_chunk = in.fail_chunk;
  out.fail_code = in.fail_code ? in.fail_code : KELM_ERROR_FAILED;
  for (guint i = 0; i < in.n_chunks; ++i) {
    const KelmSimChunk &c = in.chunks[i];
    if (c.size && !c.data) return false;
    out.chunks.emplace_back(c.data, c.data + c.size);
  }
  return true;
}

/* A copy of the scenario's description numbered `number`, taken under the
 * lock; false when the scenario has none. */
template <typename Desc>
bool copy_description(const Desc *(Scenario::*find)(guint) const, guint number, Desc &out) {
  Sim &s = sim();
  Guard guard(s.lock);
  const Desc *found = (s.scenario.*find)(number);
  if (!found) return false;
  out = *found;
  return true;
}

} /* namespace */

bool find_channel(guint number, ChannelDesc &out) {
  return copy_description(&Scenario::channel, number, out);
}

bool find_input(guint number, InputDesc &out) {
  return copy_description(&Scenario::input, number, out);
}

/* The counter of a call, made on its first use.  Counters are never erased. */
static std::atomic<guint> *counter_of(const char *name) {
  Sim &s = sim();
  Guard guard(s.lock);
  auto it = s.call_counts.find(name);
  if (it == s.call_counts.end()) it = s.call_counts.try_emplace(name, 0u).first;
  return &it->second;
}

namespace {

/* Calls pass their name as a literal: a call is counted in the slot of the
 * literal's address, in a table every thread shares, without a lock; the
 * first call of a name publishes the slot, with the name's shared counter. */
struct CallSlot {
  std::atomic<const char *> name{nullptr};
  std::atomic<std::atomic<guint> *> count{nullptr};
};
constexpr size_t kCallSlots = 128;
CallSlot call_slots[kCallSlots];

/* One thread's calls per slot.  Only the thread itself writes its counts,
 * with plain stores (no read-modify-write: no bus lock per call); readers
 * add up those of every thread under the lock.  A thread's counts are kept
 * after it ends (GStreamer's threads are pooled, so there are few). */
struct ThreadCalls {
  std::atomic<guint> counts[kCallSlots] = {};
  guint base[kCallSlots] = {}; /* guarded by the lock: the counts at the last reset */

  void count(size_t slot) {
    counts[slot].store(counts[slot].load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
};

/* Initial-exec: one load from the thread pointer, no call, per count; the
 * pointer takes 8 bytes of the static TLS that the C library keeps for
 * libraries loaded later. */
__attribute__((tls_model("initial-exec"))) thread_local ThreadCalls *thread_calls = nullptr;

/* A thread's first count registers its counts with the readers. */
[[gnu::noinline]] ThreadCalls &first_thread_calls() {
  auto *calls = new ThreadCalls;
  {
    Sim &s = sim();
    Guard guard(s.lock);
    s.call_threads.push_back(calls);
  }
  thread_calls = calls;
  return *calls;
}

inline ThreadCalls &this_thread_calls() {
  if (G_LIKELY(thread_calls)) return *thread_calls;
  return first_thread_calls();
}

/* The calls of `name` counted by threads since the reset; the lock held. */
guint thread_calls_locked(Sim &s, const char *name) {
  guint total = 0;
  for (size_t i = 0; i < kCallSlots; ++i) {
    const char *held = call_slots[i].name.load(std::memory_order_acquire);
    if (!held || strcmp(held, name) != 0 || !call_slots[i].count.load(std::memory_order_acquire))
      continue;
    for (ThreadCalls *thread : s.call_threads)
      total += thread->counts[i].load(std::memory_order_relaxed) - thread->base[i];
  }
  return total;
}

} /* namespace */

/* The first call of a name, a slot still being published or a full table:
 * kept out of count_call, which then needs no registers of its own. */
[[gnu::noinline]] static void count_call_slow(const char *name, size_t first) {
  for (size_t probe = 0; probe < kCallSlots; ++probe) {
    const size_t index = (first + probe) % kCallSlots;
    CallSlot &slot = call_slots[index];
    const char *held = slot.name.load(std::memory_order_acquire);
    if (held == name) {
      if (slot.count.load(std::memory_order_acquire)) {
        this_thread_calls().count(index);
        return;
      }
      break; /* being published by another thread: count in the shared counter */
    }
    if (held) continue;
    std::atomic<guint> *count = counter_of(name);
    const char *expected = nullptr;
    if (slot.name.compare_exchange_strong(expected, name, std::memory_order_acq_rel)) {
      slot.count.store(count, std::memory_order_release);
      this_thread_calls().count(index);
      return;
    }
    if (expected != name) continue; /* another name took the slot */
    break;
  }
  counter_of(name)->fetch_add(1, std::memory_order_relaxed);
}

void count_call(const char *name) {
  /* A name's slot is almost always the first one probed. */
  const size_t first = (reinterpret_cast<uintptr_t>(name) >> 3) % kCallSlots;
  CallSlot &slot = call_slots[first];
  if (G_LIKELY(slot.name.load(std::memory_order_acquire) == name && thread_calls &&
               slot.count.load(std::memory_order_acquire))) {
    thread_calls->count(first);
    return;
  }
  count_call_slow(name, first);
}

std::atomic<bool> faults_armed{false};

bool Call::inject() {
  Sim &s = sim();
  Fault fired;
  {
    Guard guard(s.lock);
    auto it = s.faults.find(name_);
    if (it == s.faults.end()) return false;
    Fault &f = it->second;
    if (f.skip > 0) {
      --f.skip;
      return false;
    }
    if (f.count == 0) return false;
    --f.count;
    fired = f;
  }
  g_clear_error(&error_);
  g_set_error_literal(&error_, KELM_ERROR, fired.code, fired.message.c_str());
  return true;
}

void record_map(const char *call, KelmMap *map) {
  MapEntries entries = map ? map_entries(map) : MapEntries{};
  Sim &s = sim();
  Guard guard(s.lock);
  s.maps[call].add(std::move(entries));
}

void record_number(const char *call, gint number) {
  Sim &s = sim();
  Guard guard(s.lock);
  s.numbers[call].add(number);
}

guint current_generation() {
  Sim &s = sim();
  Guard guard(s.lock);
  return s.generation;
}

void update_counters(guint generation, const std::function<void(KelmSimCounters &)> &update) {
  Sim &s = sim();
  {
    Guard guard(s.lock);
    if (generation != s.generation) return;
    update(s.counters);
  }
  /* A waiter counts itself under the lock before it checks, so one that
   * missed this change is already waiting. */
  if (s.idle_waiters.load(std::memory_order_acquire)) s.idle.notify_all();
}

void register_pool_counts(PoolCounts *counts) {
  Sim &s = sim();
  Guard guard(s.lock);
  s.pools.push_back(counts);
}

void retire_pool_counts(PoolCounts *counts, guint lost) {
  Sim &s = sim();
  {
    Guard guard(s.lock);
    s.pools.erase(std::remove(s.pools.begin(), s.pools.end(), counts), s.pools.end());
    if (counts->generation != s.generation) return;
    s.counters.handed_out += guint(counts->handed_out.load(std::memory_order_acquire));
    s.counters.given_back += guint(counts->given_back.load(std::memory_order_acquire));
    s.counters.lost += lost;
    s.replay.delivered += counts->replayed.load(std::memory_order_relaxed);
    s.replay.copied += counts->copied.load(std::memory_order_relaxed);
    s.replay.copied_bytes += counts->copied_bytes.load(std::memory_order_relaxed);
  }
  if (lost && s.idle_waiters.load(std::memory_order_acquire)) s.idle.notify_all();
}

void notify_given_back() {
  Sim &s = sim();
  /* The give-back was stored before this fence, and a waiter counts itself
   * before its own: either it sees the give-back or this sees the waiter,
   * and the lock makes sure that it waits before it is notified. */
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (s.idle_waiters.load(std::memory_order_relaxed)) {
    { Guard guard(s.lock); }
    s.idle.notify_all();
  }
}

void own_scripted_frames(guint channel, guint64 source) {
  Sim &s = sim();
  Guard guard(s.lock);
  s.scripted_owner[channel] = source;
}

bool take_scripted_frame(guint channel, guint64 source, FrameData &out) {
  Sim &s = sim();
  Guard guard(s.lock);
  auto owner = s.scripted_owner.find(channel);
  if (owner != s.scripted_owner.end() && owner->second != source) return false;
  auto it = s.scripted.find(channel);
  if (it == s.scripted.end() || it->second.empty()) return false;
  out = std::move(it->second.front());
  it->second.pop_front();
  return true;
}

bool spurious_pending(guint channel) {
  Sim &s = sim();
  if (!s.spurious_armed.load(std::memory_order_acquire)) return false;
  Guard guard(s.lock);
  auto it = s.spurious.find(channel);
  return it != s.spurious.end() && it->second > 0;
}

bool consume_spurious(guint channel) {
  Sim &s = sim();
  if (!s.spurious_armed.load(std::memory_order_acquire)) return false;
  Guard guard(s.lock);
  auto it = s.spurious.find(channel);
  if (it == s.spurious.end() || it->second == 0) return false;
  --it->second;
  return true;
}

} /* namespace kelmsim */

using namespace kelmsim;

void kelm_sim_reset(void) {
  Sim &s = sim();
  {
    Guard guard(s.lock);
    s.scenario = default_scenario();
    ++s.generation;
    s.counters = KelmSimCounters{};
    for (auto &[name, count] : s.call_counts) count.store(0, std::memory_order_relaxed);
    for (ThreadCalls *thread : s.call_threads)
      for (size_t i = 0; i < kCallSlots; ++i)
        thread->base[i] = thread->counts[i].load(std::memory_order_relaxed);
    faults_armed = false;
    s.faults.clear();
    s.maps.clear();
    s.numbers.clear();
    s.scripted.clear();
    s.scripted_owner.clear();
    s.spurious.clear();
    s.spurious_armed.store(false, std::memory_order_release);
    s.replay = KelmSimReplayStats{};
  }
  streams_reset();
  s.idle.notify_all();
}

gboolean kelm_sim_load_scenario(const gchar *json, GError **error) {
  g_return_val_if_fail(json, FALSE);
  Scenario parsed;
  if (!parse_scenario(json, parsed, error)) return FALSE;
  Sim &s = sim();
  Guard guard(s.lock);
  s.scenario = std::move(parsed);
  return TRUE;
}

gboolean kelm_sim_load_scenario_file(const gchar *path, GError **error) {
  g_return_val_if_fail(path, FALSE);
  g_autofree gchar *text = nullptr;
  g_autoptr(GError) read_error = nullptr;
  if (!g_file_get_contents(path, &text, nullptr, &read_error)) {
    g_set_error(error, KELM_ERROR, KELM_ERROR_IO, "%s", read_error->message);
    return FALSE;
  }
  return kelm_sim_load_scenario(text, error);
}

gboolean kelm_sim_set_trace_file(const gchar *path, GError **error) {
  sim(); /* the environment's trace, if any, is replaced, not reopened later */
  if (!path) {
    trace_close();
    return TRUE;
  }
  return trace_open(path, error);
}

gboolean kelm_sim_queue_frame(guint channel, const KelmSimFrame *frame) {
  g_return_val_if_fail(frame, FALSE);
  FrameData data;
  if (!to_frame_data(*frame, data)) return FALSE;
  Sim &s = sim();
  {
    Guard guard(s.lock);
    const ChannelDesc *ch = s.scenario.channel(channel);
    if (!ch || frame_footprint(data) > ch->pool_buffer_size()) return FALSE;
    s.scripted[channel].push_back(std::move(data));
  }
  poke_channel_streams(channel);
  return TRUE;
}

guint kelm_sim_queued_frames(guint channel) {
  Sim &s = sim();
  Guard guard(s.lock);
  auto it = s.scripted.find(channel);
  return it == s.scripted.end() ? 0 : guint(it->second.size());
}

void kelm_sim_spurious_wakeups(guint channel, guint n) {
  Sim &s = sim();
  {
    Guard guard(s.lock);
    s.spurious[channel] = n;
    if (n) s.spurious_armed.store(true, std::memory_order_release);
  }
  poke_channel_streams(channel);
}

void kelm_sim_fail_call(const gchar *call, guint skip, guint count, gint code,
                        const gchar *message) {
  g_return_if_fail(call);
  Sim &s = sim();
  Guard guard(s.lock);
  Fault &f = s.faults[call];
  f.skip = skip;
  f.count = count;
  f.code = code ? code : KELM_ERROR_FAILED;
  f.message = message ? message : "injected failure";
  faults_armed.store(true, std::memory_order_release);
}

void kelm_sim_clear_faults(void) {
  Sim &s = sim();
  Guard guard(s.lock);
  s.faults.clear();
  faults_armed.store(false, std::memory_order_release);
}

guint kelm_sim_call_count(const gchar *call) {
  g_return_val_if_fail(call, 0);
  Sim &s = sim();
  Guard guard(s.lock);
  auto it = s.call_counts.find(call);
  const guint shared = it == s.call_counts.end() ? 0 : it->second.load(std::memory_order_relaxed);
  return shared + thread_calls_locked(s, call);
}

KelmMap *kelm_sim_recorded_map(const gchar *call, gint n) {
  g_return_val_if_fail(call, nullptr);
  MapEntries entries;
  {
    Sim &s = sim();
    Guard guard(s.lock);
    auto it = s.maps.find(call);
    const MapEntries *recorded = it == s.maps.end() ? nullptr : it->second.at(n);
    if (!recorded) return nullptr;
    entries = *recorded;
  }
  return map_from_entries(entries);
}

gint kelm_sim_recorded_number(const gchar *call, gint n) {
  g_return_val_if_fail(call, -1);
  Sim &s = sim();
  Guard guard(s.lock);
  auto it = s.numbers.find(call);
  const gint *recorded = it == s.numbers.end() ? nullptr : it->second.at(n);
  return recorded ? *recorded : -1;
}

namespace {

/* The counters with the loans of the live pools of the current generation;
 * the lock held. */
KelmSimCounters counters_locked(Sim &s) {
  KelmSimCounters counters = s.counters;
  for (const PoolCounts *pool : s.pools) {
    if (pool->generation != s.generation) continue;
    /* Given back first: a loan and its give-back made meanwhile show as
     * still outstanding, never as given back before it was handed out. */
    counters.given_back += guint(pool->given_back.load(std::memory_order_acquire));
    counters.handed_out += guint(pool->handed_out.load(std::memory_order_acquire));
  }
  /* Every buffer handed out is given back, lost, or still held. */
  counters.outstanding = counters.handed_out - counters.given_back - counters.lost;
  return counters;
}

} /* namespace */

void kelm_sim_get_counters(KelmSimCounters *counters) {
  g_return_if_fail(counters);
  Sim &s = sim();
  Guard guard(s.lock);
  *counters = counters_locked(s);
}

void kelm_sim_get_replay_stats(KelmSimReplayStats *stats) {
  g_return_if_fail(stats);
  Sim &s = sim();
  Guard guard(s.lock);
  *stats = s.replay;
  for (const PoolCounts *pool : s.pools) {
    if (pool->generation != s.generation) continue;
    stats->delivered += pool->replayed.load(std::memory_order_relaxed);
    stats->copied += pool->copied.load(std::memory_order_relaxed);
    stats->copied_bytes += pool->copied_bytes.load(std::memory_order_relaxed);
  }
}

gboolean kelm_sim_wait_idle(guint max_live, gint64 timeout_us) {
  Sim &s = sim();
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::microseconds(std::max<gint64>(timeout_us, 0));
  std::unique_lock<std::mutex> guard(s.lock);
  s.idle_waiters.fetch_add(1);
  std::atomic_thread_fence(std::memory_order_seq_cst); /* see notify_given_back() */
  const bool idle = s.idle.wait_until(guard, deadline, [&] {
    const KelmSimCounters counters = counters_locked(s);
    return counters.outstanding == 0 && counters.live_streams <= max_live;
  });
  s.idle_waiters.fetch_sub(1, std::memory_order_acq_rel);
  return idle;
}
