/* Internals shared by the files of the simulated camera.  Nothing here is
 * seen by the element or by tests; tests use kelm-sim.h.
 *
 * Lock order, outermost first: a stream's core lock, its pool's wake lock,
 * its pool lock, the global simulation lock (control.cpp).  A thread that
 * holds one lock may take only the ones after it; GObject references are
 * never dropped while a pool lock is held (toggle notifications take that
 * lock), and the descriptor is never written or read while it is held (the
 * consumer it wakes takes that lock at once). */
#pragma once

#include <glib-object.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "encoder.h"
#include "kelm-sim.h"
#include "kelm.h"

namespace kelmsim {

/* ---- Maps (map.cpp) -------------------------------------------------------- */

/* One typed value of a map. */
struct MapValue {
  KelmMapType type = KELM_MAP_TYPE_NONE;
  guint32 u = 0;
  gboolean b = FALSE;
  gdouble d = 0.0;
  std::string s;

  static MapValue of_uint32(guint32 v) { return {KELM_MAP_TYPE_UINT32, v, FALSE, 0.0, {}}; }
  static MapValue of_boolean(gboolean v) {
    return {KELM_MAP_TYPE_BOOLEAN, 0, v ? TRUE : FALSE, 0.0, {}};
  }
  static MapValue of_string(const char *v) { return {KELM_MAP_TYPE_STRING, 0, FALSE, 0.0, v}; }
  static MapValue of_double(gdouble v) { return {KELM_MAP_TYPE_DOUBLE, 0, FALSE, v, {}}; }
};

using MapEntries = std::vector<std::pair<std::string, MapValue>>;

/* A snapshot of every entry, in ascending key order. */
MapEntries map_entries(KelmMap *map);
void map_set_value(KelmMap *map, const std::string &key, const MapValue &value);
/* A new map holding the entries. */
KelmMap *map_from_entries(const MapEntries &entries);

/* ---- Scenario (scenario.cpp) ----------------------------------------------- */

enum class SourceKind { generated, scripted, replay };

/* What a replay source hands out (the scenario's "replay" member). */
struct ReplayDesc {
  guint frames = 0;     /* distinct frames, cycled; 0 = one per pool buffer */
  gsize frame_size = 0; /* bytes of each coded frame, padded up; 0 = as encoded */
  bool paced = false;   /* one frame per 1/framerate, not as fast as taken */
};

struct Resolution {
  uint32_t width = 0, height = 0;
};

/* Everything the camera knows of one channel. */
struct ChannelDesc {
  guint number = 1;
  std::string type = "input"; /* "input", "view", "warp", "composite" */
  guint input = 1;
  std::vector<Resolution> resolutions; /* sensor orientation, largest first */
  std::vector<uint32_t> formats;       /* KELM_FORMAT_* the channel gives */
  /* Answer of the crop query: the window, or crop_error when not 0. */
  uint32_t crop_width = 0, crop_height = 0;
  gint crop_error = 0;
  double framerate = 30.0; /* default and highest frame rate */
  guint max_streams = 8;
  guint pool_size = 5;                        /* buffers per stream */
  gsize buffer_size = 0;                      /* bytes per buffer; 0 = derived */
  bool free_scaling = true;                   /* any even size up to the largest */
  guint raw_stride_padding = 0;               /* bytes after each row of a raw plane */
  std::map<std::string, MapEntries> profiles; /* "default", "default.jpeg"... */
  MapEntries settings;
  SourceKind source = SourceKind::generated;
  ReplayDesc replay;

  Resolution largest() const;
  bool has_format(uint32_t format) const;
  /* Bytes of one pool buffer: buffer_size, or a raw picture of the largest
   * resolution (or a padded replay frame, when larger) with room to spare. */
  gsize pool_buffer_size() const;
};

struct InputDesc {
  guint number = 1;
  MapEntries info; /* "video_type" and whatever the scenario adds */
};

struct Scenario {
  std::vector<ChannelDesc> channels;
  std::vector<InputDesc> inputs;

  const ChannelDesc *channel(guint number) const;
  const InputDesc *input(guint number) const;
};

Scenario default_scenario();
bool parse_scenario(const gchar *json, Scenario &out, GError **error);
/* "h264", "h265", "jpeg", "yuv", "av1"; nullptr for an unknown code. */
const char *format_name(uint32_t format);

/* ---- Channels (channel.cpp) ----------------------------------------------- */

/* Entries of a profile for a format: "name" overlaid with "name.<format>";
 * false when the channel has no profile of that name. */
bool channel_profile(const ChannelDesc &ch, const char *name, uint32_t format, MapEntries &out);
/* Whether a stream of the channel can deliver width x height (sensor
 * orientation): a listed resolution, or with free scaling any even size up
 * to the largest one. */
bool channel_gives_size(const ChannelDesc &ch, uint32_t width, uint32_t height);

/* ---- Global state and call bookkeeping (control.cpp) ---------------------- */

/* Copies of the scenario's descriptions; false when there is none. */
bool find_channel(guint number, ChannelDesc &out);
bool find_input(guint number, InputDesc &out);

/* What every call reads without a lock: whether any fault is armed
 * (control.cpp) and whether a trace file is open (trace.cpp). */
extern std::atomic<bool> faults_armed G_GNUC_INTERNAL;
extern std::atomic<bool> trace_on G_GNUC_INTERNAL;
/* Counts one call of `name` (a literal: its address finds the counter). */
G_GNUC_INTERNAL void count_call(const char *name);

/* One library call: counts it, checks injected faults, records the trace
 * line.  The implementation reports into error(); finish() traces the result
 * and hands the error to the caller's location. */
class G_GNUC_INTERNAL Call {
 public:
  Call(const char *name, GError **caller_error = nullptr)
      : name_(name), caller_error_(caller_error) {
    count_call(name);
    if (trace_on.load(std::memory_order_acquire)) begin_trace();
  }
  ~Call() {
    if (!finished_) done(error_ == nullptr, 0, false);
    if (trace_) end_trace();
  }
  Call(const Call &) = delete;
  Call &operator=(const Call &) = delete;

  /* Arguments and outcomes cost nothing unless a trace file is open. */
  void arg(const char *key, gint64 value) {
    if (trace_) trace_arg(key, value);
  }
  void arg(const char *key, const char *value) {
    if (trace_) trace_arg(key, value);
  }
  void arg(const char *key, KelmMap *map) {
    if (trace_) trace_arg(key, map);
  }
  /* True when a fault fires: error() is set. */
  bool injected() { return faults_armed.load(std::memory_order_acquire) && inject(); }
  GError **error() { return &error_; }
  /* Adds a map or number to the trace line as the call's outcome. */
  void result_map(KelmMap *map);
  /* Traces success (a non-NULL or non-zero value) and hands the error over. */
  template <typename T>
  T finish(T value) {
    done(value != T(), 0, false);
    return value;
  }
  /* The same for calls answering a number (descriptors); traced as is. */
  gint64 finish_number(gint64 value) {
    done(value >= 0, value, true);
    return value;
  }

 private:
  void done(bool ok, gint64 number, bool is_number) {
    finished_ = true;
    if (trace_) trace_done(ok, number, is_number);
    if (error_) g_propagate_error(caller_error_, std::exchange(error_, nullptr));
  }
  bool inject();
  void begin_trace();
  void end_trace();
  void trace_arg(const char *key, gint64 value);
  void trace_arg(const char *key, const char *value);
  void trace_arg(const char *key, KelmMap *map);
  void trace_done(bool ok, gint64 number, bool is_number);
  const char *name_;
  GError **caller_error_;
  GError *error_ = nullptr;
  struct Trace;
  Trace *trace_ = nullptr; /* only while a trace file is open */
  bool finished_ = false;
};

/* Recordings of arguments, for kelm_sim_recorded_map/number. */
void record_map(const char *call, KelmMap *map);
void record_number(const char *call, gint number);

/* The counters of the current reset generation; updates made for another
 * generation are ignored.  Wakes kelm_sim_wait_idle(). */
guint current_generation();
void update_counters(guint generation, const std::function<void(KelmSimCounters &)> &update);

/* The loans and replayed frames of one pool, for the counters and the replay
 * stats.  The pool writes them with its own lock held, so there is one
 * writer at a time: add() is a plain store, no read-modify-write.  Readers
 * take them under the global lock, given_back before handed_out (never fewer
 * handed out than given back). */
struct PoolCounts {
  guint generation = 0;
  std::atomic<guint64> handed_out{0}, given_back{0};
  std::atomic<guint64> replayed{0}, copied{0}, copied_bytes{0};

  static void add(std::atomic<guint64> &count, guint64 n) {
    count.store(count.load(std::memory_order_relaxed) + n, std::memory_order_release);
  }
};
/* A new pool's counts join the readers' sums. */
void register_pool_counts(PoolCounts *counts);
/* A pool that goes: its counts, and `lost` buffers still on loan, join the
 * totals of its generation; the readers no longer see the block. */
void retire_pool_counts(PoolCounts *counts, guint lost);
/* Wakes kelm_sim_wait_idle() after a give-back was counted. */
G_GNUC_INTERNAL void notify_given_back();

/* ---- Frames and the buffer pool (pool.cpp) -------------------------------- */

/* One frame as a source hands it to the pool. */
struct FrameData {
  guint32 frame_type = KELM_FRAME_TYPE_NONE;
  gint32 header_size = -1;
  guint64 timestamp = 0;        /* us, CLOCK_MONOTONIC; 0 = when handed out */
  guint64 custom_timestamp = 0; /* us, UNIX time; 0 = when handed out */
  bool complete = true;
  bool shown = true;
  bool no_frame = false;
  bool no_fd = false;
  bool page_align = false;
  guint fail_chunk = 0;
  gint fail_code = 0;
  std::vector<std::vector<uint8_t>> chunks;
};

/* Bytes a frame takes in one pool buffer with its layout. */
gsize frame_footprint(const FrameData &frame);

/* A frame laid out once for the replay source: where each chunk lies inside
 * a buffer, and where its 4-byte start codes lie, which a consumer may
 * overwrite in place (H.264/H.265 length prefixes) and which are written back
 * before the frame goes out again. */
struct ReplayFrame {
  FrameData data;
  std::vector<gsize> offsets;     /* of each chunk, from the buffer's start */
  gsize footprint = 0;            /* bytes taken in a buffer */
  std::vector<gsize> start_codes; /* from the buffer's start */
};
/* Lays the frame out; start codes are looked for when find_start_codes. */
ReplayFrame replay_frame_layout(FrameData frame, bool find_start_codes);

class Pool;

} /* namespace kelmsim */

/* A frame: the view onto a filled pool buffer. */
struct _KelmFrame {
  struct Chunk {
    gsize offset; /* inside the pool's memory */
    gsize size;
  };
  kelmsim::Pool *pool = nullptr; /* NULL once the pool is gone */
  guint32 frame_type = 0;
  gint32 header_size = -1;
  guint64 timestamp = 0;
  guint64 custom_timestamp = 0;
  bool shown = true;
  guint fail_chunk = 0;
  gint fail_code = 0;
  std::vector<Chunk> chunks;
  size_t next_chunk = 0; /* taken by the consumer's thread only */
};

namespace kelmsim {

/* The fixed pool of one stream: shared memory cut into equal buffers, each
 * owned by a KelmBuffer for the pool's whole life, a queue of filled ones and
 * the wake-up descriptor that is readable exactly while one is ready (with
 * replay frames made on demand, while one is free) or a spurious wake-up is
 * pending. */
class G_GNUC_INTERNAL Pool {
 public:
  static std::unique_ptr<Pool> create(guint channel, guint stream_id, guint generation,
                                      guint n_buffers, gsize buffer_size, GError **error);
  ~Pool();
  Pool(const Pool &) = delete;
  Pool &operator=(const Pool &) = delete;

  int wake_fd() const { return wake_fd_; }
  int memory_fd() const { return memory_fd_; }
  guint8 *memory() const { return memory_; }
  gsize buffer_size() const { return buffer_size_; }
  guint channel() const { return channel_; }
  guint stream_id() const { return stream_id_; }
  guint generation() const { return generation_; }

  guint n_buffers() const { return guint(slots_.size()); }
  bool has_free();
  /* Fills free buffers with the frames next() gives while there are free
   * buffers; next() is called under the pool lock.  Frames that do not fit
   * are dropped and counted.  Answers the number delivered. */
  template <typename Next>
  guint deliver_while(Next next);
  /* Places all frames or none; false when the free buffers do not suffice
   * or a frame does not fit a buffer (not counted: the caller counts). */
  bool deliver_unit(std::vector<FrameData> &frames);
  /* The oldest ready buffer, loaned to the caller; NULL with NO_BUFFER. */
  KelmBuffer *hand_out(GError **error);
  /* Takes back a loaned buffer; detects double and foreign give-backs. */
  bool give_back(KelmBuffer *buffer, GError **error);
  /* Makes the descriptor say what the pool holds (wants_wake_locked()).
   * Called after every change, with the pool lock released. */
  void refresh_wake();
  /* Breaks the descriptor for good: it reports a hang-up (POLLHUP) or an
   * error (POLLERR) from now on and is no longer signalled. */
  void break_wake(KelmSimDescriptorFault fault);
  /* Makes replay frame `index` ready in a free buffer, preferring one that
   * already holds it (only its start codes are written back) over copying
   * the bytes; false when no buffer is free. */
  bool replay(const ReplayFrame &frame, gint index);
  /* Replay frames made ready on demand, in turn from the first: while they
   * are set, a free buffer counts as ready (the descriptor says so), and
   * hand_out() makes the next frame ready in one (as replay() does) when no
   * other is ready.  nullptr ends it; the frames must outlive the setting. */
  void replay_on_demand(const std::vector<ReplayFrame> *frames);
  /* The buffer holding the byte at `data`: its index and the CLOCK_MONOTONIC
   * nanoseconds at which it was last made ready; false when not in this pool. */
  bool locate(const void *data, guint &index, gint64 &ready_ns);

  struct Slot;

 private:
  Pool() = default;
  bool place_locked(Slot &slot, FrameData &frame);
  /* Puts a filled free buffer in the ready queue, made ready at `now`
   * (CLOCK_MONOTONIC nanoseconds); again: it holds the same frame as when
   * last made ready, and only what a loan changes is set. */
  void make_ready_locked(Slot &slot, const FrameData &frame, const std::vector<gsize> &offsets,
                         gint64 now, bool again);
  /* replay() with the lock held, made ready at `now`: the bytes copied, or
   * -1 when no buffer is free. */
  gssize replay_locked(const ReplayFrame &frame, gint index, gint64 now);
  /* The slot now holds the bytes of replay frame `index` (-1: none). */
  void hold_replay_locked(Slot &slot, gint index);
  Slot *free_slot_locked();
  /* One replay frame made ready, copied_bytes written into its buffer (0
   * when it was already there). */
  void count_replay_locked(gsize copied_bytes);
  /* What the descriptor must say: a buffer is ready (or, on demand, free),
   * or a spurious wake-up is pending. */
  bool wants_wake_locked();
  /* The CLOCK_REALTIME nanoseconds at CLOCK_MONOTONIC `monotonic` (a time
   * just read): the monotonic time plus the clocks' offset, read again when
   * it is older than a tenth of a second. */
  gint64 real_ns_locked(gint64 monotonic);
  static void toggled(gpointer data, GObject *object, gboolean is_last_ref);

  /* A change of the descriptor decided under the pool lock and applied after
   * it is released (seq 0: none due).  Changes are numbered in the order of
   * the pool's changes; one applied late never undoes a later one. */
  struct WakeChange {
    guint64 seq = 0;
    bool want = false;
  };
  WakeChange wake_change_locked();
  void apply_wake(WakeChange change);

  std::mutex wake_lock_; /* orders the descriptor's changes */
  std::mutex lock_;
  guint channel_ = 0, stream_id_ = 0, generation_ = 0;
  int wake_fd_ = -1, memory_fd_ = -1;
  /* The descriptor is readable; written under wake_lock_, read under lock_
   * while no change is pending. */
  std::atomic<bool> awake_{false};
  std::atomic<guint> wake_pending_{0}; /* changes decided and not yet applied */
  guint64 wake_decided_ = 0;           /* guarded by lock_: the last change's seq */
  guint64 wake_applied_ = 0;           /* guarded by wake_lock_ */
  bool broken_ = false;                /* guarded by wake_lock_: break_wake() was called */
  /* Guarded by lock_: CLOCK_REALTIME minus CLOCK_MONOTONIC, and when read. */
  gint64 real_offset_ = 0, real_offset_read_ = G_MININT64 / 2;
  /* Guarded by lock_: the frames made ready on demand, and the next turn. */
  const std::vector<ReplayFrame> *on_demand_ = nullptr;
  guint64 on_demand_next_ = 0;
  std::vector<Slot *> holders_; /* by replay frame: the buffer that took it last */
  PoolCounts counts_;           /* written under lock_ */
  guint8 *memory_ = nullptr;
  gsize buffer_size_ = 0, mapped_ = 0;
  std::vector<std::unique_ptr<Slot>> slots_;
  /* Guarded by lock_: the free buffers, and the ready ones in order (a ring
   * as long as the pool: a buffer is in it at most once). */
  guint free_ = 0;
  struct ReadyQueue {
    std::vector<Slot *> ring;
    size_t head = 0, size = 0;
    bool empty() const { return size == 0; }
    void push(Slot *slot) {
      size_t at = head + size++;
      ring[at < ring.size() ? at : at - ring.size()] = slot;
    }
    Slot *pop() {
      Slot *slot = ring[head];
      head = head + 1 < ring.size() ? head + 1 : 0;
      --size;
      return slot;
    }
  } ready_;
};

/* Makes `source` the scripted source that takes a channel's frames. */
void own_scripted_frames(guint channel, guint64 source);
/* Pops the next scripted frame of a channel for `source`; false when none
 * is queued or another source owns the channel's frames. */
bool take_scripted_frame(guint channel, guint64 source, FrameData &out);
/* Spurious wake-ups pending on a channel; consume_spurious takes one. */
G_GNUC_INTERNAL bool spurious_pending(guint channel);
G_GNUC_INTERNAL bool consume_spurious(guint channel);

template <typename Next>
guint Pool::deliver_while(Next next) {
  guint delivered = 0;
  WakeChange change;
  {
    std::lock_guard<std::mutex> guard(lock_);
    while (Slot *slot = free_slot_locked()) {
      FrameData frame;
      if (!next(frame)) break;
      if (place_locked(*slot, frame)) ++delivered;
    }
    change = wake_change_locked();
  }
  apply_wake(change);
  return delivered;
}

/* ---- Frame sources (sources.cpp) ------------------------------------------- */

/* What fills a stream's pool.  Methods are called by the stream with its core
 * lock held; stop() joins any thread of the source. */
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
  /* A buffer came back, or frames were queued: room or work to use. */
  virtual void poke() {}
  /* Whether poke() is due after every give-back (fixed for the source's
   * life): a source that fills given-back buffers at once. */
  virtual bool fills_given_back() const { return false; }
  virtual void force_key() {}
  /* A running-stream change; false with error when the source refuses it. */
  virtual bool reconfigure(const PictureConfig &cfg, std::string &error) { return true; }
};

std::unique_ptr<FrameSource> make_scripted_source(Pool &pool);
/* Encodes the replay frames once (cfg's format and geometry, padded as desc
 * says); nullptr with error when there is no encoder or a frame does not fit
 * a pool buffer. */
std::unique_ptr<FrameSource> make_replay_source(Pool &pool, const PictureConfig &cfg,
                                                const ReplayDesc &desc, guint pool_size,
                                                std::string &error);
/* nullptr with error when no encoder exists for cfg.format. */
std::unique_ptr<FrameSource> make_generated_source(Pool &pool, const PictureConfig &cfg,
                                                   std::string &error);

/* ---- Streams (stream.cpp) -------------------------------------------------- */

/* Wakes the live streams of a channel of the current generation: queued
 * scripted frames or spurious wake-ups. */
void poke_channel_streams(guint channel);

/* ---- Trace (trace.cpp) ----------------------------------------------------- */

inline bool trace_is_open() { return trace_on.load(std::memory_order_acquire); }
/* Writes one JSON line; thread-safe. */
bool trace_open(const gchar *path, GError **error);
void trace_close();
void trace_write(const gchar *line);

} /* namespace kelmsim */
