/* The stream's buffer pool: one shared-memory region (memfd) cut into equal
 * buffers, the KelmBuffer objects that own them for the pool's life, the
 * queue of filled buffers and the descriptor that says one is ready.
 *
 * A buffer handed out carries one "loan" reference on top of the pool's own
 * (a toggle reference).  kelm_stream_buffer_unref() marks the slot free and
 * drops the loan; when the loan is dropped any other way (plain
 * g_object_unref), the toggle notification finds the slot still loaned and
 * the slot is lost to the pool, as on the camera. */
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "kelm-sim.h"
#include "sim-internal.h"

using namespace kelmsim;

/* The handle points into the pool, which is internal to the library (hidden
 * from other modules, which GCC warns of for a type that is not): harmless
 * for a plain struct. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
struct _KelmBuffer {
  GObject parent_instance;
  Pool::Slot *slot; /* NULL once the pool is gone */
};
#pragma GCC diagnostic pop

G_DEFINE_FINAL_TYPE(KelmBuffer, kelm_buffer, G_TYPE_OBJECT)

static void kelm_buffer_class_init(KelmBufferClass *) {}
static void kelm_buffer_init(KelmBuffer *) {}

namespace kelmsim {

enum class SlotState { free, ready, loaned, lost };

struct Pool::Slot {
  Pool *pool = nullptr;
  guint index = 0;
  gsize offset = 0;             /* of the buffer inside the pool's memory */
  KelmBuffer *buffer = nullptr; /* owned through the toggle reference */
  /* Guarded by the pool lock: */
  SlotState state = SlotState::free;
  bool has_frame = true;
  bool no_fd = false;
  bool complete = true;
  gint replay_index = -1; /* the replay frame whose bytes the buffer holds */
  gint64 ready_ns = 0;    /* CLOCK_MONOTONIC, when last made ready */
  /* The loan reference of the last give-back, kept for the next loan: the
   * reference count rests at 2, and no loan or give-back goes through
   * GObject's toggle notification. */
  bool spare = false;
  _KelmFrame frame;
};

namespace {

gsize page_size() {
  static const gsize size = gsize(sysconf(_SC_PAGESIZE));
  return size;
}

gsize round_up(gsize value, gsize to) { return (value + to - 1) / to * to; }

/* Where each chunk of a frame goes inside its buffer: page-aligned frames
 * start every chunk on a page; the others are packed from byte 64 on, so that
 * none of their chunks falls on a page boundary by accident of layout. */
std::vector<gsize> chunk_offsets(const FrameData &frame, gsize &end) {
  std::vector<gsize> offsets;
  gsize cursor = frame.page_align ? 0 : 64;
  for (const auto &chunk : frame.chunks) {
    cursor = round_up(cursor, frame.page_align ? page_size() : 8);
    offsets.push_back(cursor);
    cursor += chunk.size();
  }
  end = cursor;
  return offsets;
}

gint64 clock_ns(clockid_t clock) {
  struct timespec now;
  clock_gettime(clock, &now);
  return gint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

gint64 monotonic_ns() { return clock_ns(CLOCK_MONOTONIC); }

/* How long the wall clock's offset from the monotonic clock is trusted: it
 * changes only when the system time is set, and a setting shows in the
 * frames' wall-clock times within this. */
constexpr gint64 kRealOffsetAge = 100 * 1000000;
/* How far apart the monotonic reads around the wall clock's may lie. */
constexpr gint64 kRealOffsetWidth = 20 * 1000;

constexpr guint8 kStartCode[4] = {0, 0, 0, 1};

} /* namespace */

gsize frame_footprint(const FrameData &frame) {
  gsize end = 0;
  chunk_offsets(frame, end);
  return end;
}

ReplayFrame replay_frame_layout(FrameData frame, bool find_start_codes) {
  ReplayFrame r;
  r.offsets = chunk_offsets(frame, r.footprint);
  if (find_start_codes)
    for (size_t i = 0; i < frame.chunks.size(); ++i) {
      const std::vector<uint8_t> &c = frame.chunks[i];
      for (size_t at = 0; at + sizeof kStartCode <= c.size(); ++at)
        if (memcmp(c.data() + at, kStartCode, sizeof kStartCode) == 0)
          r.start_codes.push_back(r.offsets[i] + at);
    }
  r.data = std::move(frame);
  return r;
}

std::unique_ptr<Pool> Pool::create(guint channel, guint stream_id, guint generation,
                                   guint n_buffers, gsize buffer_size, GError **error) {
  std::unique_ptr<Pool> pool(new Pool);
  pool->channel_ = channel;
  pool->stream_id_ = stream_id;
  pool->generation_ = generation;
  pool->counts_.generation = generation;
  register_pool_counts(&pool->counts_);
  pool->buffer_size_ = round_up(buffer_size, page_size());
  pool->mapped_ = pool->buffer_size_ * n_buffers;

  g_autofree gchar *name = g_strdup_printf("kelm-stream-%u", stream_id);
  pool->memory_fd_ = memfd_create(name, MFD_CLOEXEC);
  if (pool->memory_fd_ < 0 || ftruncate(pool->memory_fd_, off_t(pool->mapped_)) != 0) {
    int err = errno;
    g_set_error(error, KELM_ERROR, KELM_ERROR_NO_MEMORY, "cannot allocate stream buffers: %s",
                g_strerror(err));
    return nullptr;
  }
  void *memory =
      mmap(nullptr, pool->mapped_, PROT_READ | PROT_WRITE, MAP_SHARED, pool->memory_fd_, 0);
  if (memory == MAP_FAILED) {
    int err = errno;
    g_set_error(error, KELM_ERROR, KELM_ERROR_NO_MEMORY, "cannot map stream buffers: %s",
                g_strerror(err));
    return nullptr;
  }
  pool->memory_ = static_cast<guint8 *>(memory);
  pool->wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (pool->wake_fd_ < 0) {
    int err = errno;
    g_set_error(error, KELM_ERROR, KELM_ERROR_IO, "cannot create stream descriptor: %s",
                g_strerror(err));
    return nullptr;
  }
  for (guint i = 0; i < n_buffers; ++i) {
    auto slot = std::make_unique<Slot>();
    slot->pool = pool.get();
    slot->index = i;
    slot->offset = i * pool->buffer_size_;
    slot->frame.pool = pool.get();
    slot->buffer = KELM_BUFFER(g_object_new(KELM_TYPE_BUFFER, nullptr));
    slot->buffer->slot = slot.get();
    g_object_add_toggle_ref(G_OBJECT(slot->buffer), toggled, slot.get());
    g_object_unref(slot->buffer);
    pool->slots_.push_back(std::move(slot));
  }
  pool->free_ = n_buffers;
  pool->ready_.ring.assign(n_buffers, nullptr);
  return pool;
}

Pool::~Pool() {
  guint lost = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto &slot : slots_) {
      if (slot->state == SlotState::loaned) ++lost;
      slot->state = SlotState::lost;
      slot->buffer->slot = nullptr;
      slot->frame.pool = nullptr;
    }
  }
  /* A buffer still held by a consumer survives, detached from its memory. */
  for (auto &slot : slots_) {
    g_object_remove_toggle_ref(G_OBJECT(slot->buffer), toggled, slot.get());
    if (slot->spare) g_object_unref(slot->buffer);
  }
  retire_pool_counts(&counts_, lost);
  if (memory_) munmap(memory_, mapped_);
  if (memory_fd_ >= 0) close(memory_fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
}

void Pool::toggled(gpointer data, GObject *object, gboolean is_last_ref) {
  /* Reached with the pool lock held when a buffer is loaned: return first. */
  if (!is_last_ref) return;
  auto *slot = static_cast<Slot *>(data);
  Pool *pool = slot->pool;
  {
    std::lock_guard<std::mutex> guard(pool->lock_);
    /* A slot given back, or loaned again meanwhile, is no loss. */
    if (slot->state != SlotState::loaned || g_atomic_int_get(&object->ref_count) != 1) return;
    slot->state = SlotState::lost;
  }
  /* A message, not a warning: the counters tell tests about the loss, and
   * releasing a buffer the library refused to take back is how a caller
   * must end it. */
  g_message("kelm: buffer %u of stream %u released without being given back; it is lost",
            slot->index, pool->stream_id_);
  update_counters(pool->generation_, [](KelmSimCounters &c) { c.lost++; });
}

Pool::Slot *Pool::free_slot_locked() {
  if (!free_) return nullptr;
  for (auto &slot : slots_)
    if (slot->state == SlotState::free) return slot.get();
  return nullptr;
}

bool Pool::has_free() {
  std::lock_guard<std::mutex> guard(lock_);
  return free_slot_locked() != nullptr;
}

bool Pool::place_locked(Slot &slot, FrameData &frame) {
  gsize end = 0;
  std::vector<gsize> offsets = chunk_offsets(frame, end);
  if (end > buffer_size_) {
    g_warning("kelm: a frame of %" G_GSIZE_FORMAT " bytes does not fit a buffer of %" G_GSIZE_FORMAT
              "; dropped",
              end, buffer_size_);
    update_counters(generation_, [](KelmSimCounters &c) { c.dropped_frames++; });
    return false;
  }
  for (size_t i = 0; i < frame.chunks.size(); ++i)
    if (!frame.chunks[i].empty())
      memcpy(memory_ + slot.offset + offsets[i], frame.chunks[i].data(), frame.chunks[i].size());
  hold_replay_locked(slot, -1);
  make_ready_locked(slot, frame, offsets, monotonic_ns(), false);
  return true;
}

void Pool::make_ready_locked(Slot &slot, const FrameData &frame, const std::vector<gsize> &offsets,
                             gint64 now, bool again) {
  _KelmFrame &f = slot.frame;
  if (!again) {
    f.chunks.clear();
    for (size_t i = 0; i < frame.chunks.size(); ++i)
      f.chunks.push_back({slot.offset + offsets[i], frame.chunks[i].size()});
    f.frame_type = frame.frame_type;
    f.header_size = frame.header_size;
    f.shown = frame.shown;
    f.fail_chunk = frame.fail_chunk;
    f.fail_code = frame.fail_code;
    slot.has_frame = !frame.no_frame;
    slot.no_fd = frame.no_fd;
    slot.complete = frame.complete;
  }
  /* What a loan changes: */
  f.timestamp = frame.timestamp; /* 0: stamped when handed out */
  f.custom_timestamp = frame.custom_timestamp;
  f.next_chunk = 0;
  slot.state = SlotState::ready;
  slot.ready_ns = now;
  --free_;
  ready_.push(&slot);
}

void Pool::hold_replay_locked(Slot &slot, gint index) {
  if (slot.replay_index >= 0 && holders_[gsize(slot.replay_index)] == &slot)
    holders_[gsize(slot.replay_index)] = nullptr;
  slot.replay_index = index;
  if (index < 0) return;
  if (gsize(index) >= holders_.size()) holders_.resize(gsize(index) + 1, nullptr);
  holders_[gsize(index)] = &slot;
}

gssize Pool::replay_locked(const ReplayFrame &frame, gint index, gint64 now) {
  /* A free buffer holding the frame (the one that took it last, as a rule),
   * else an unused one, else any free one. */
  Slot *slot = gsize(index) < holders_.size() ? holders_[gsize(index)] : nullptr;
  Slot *unused = nullptr, *any = nullptr;
  if (!slot || slot->state != SlotState::free) {
    slot = nullptr;
    for (auto &s : slots_) {
      if (s->state != SlotState::free) continue;
      if (!any) any = s.get();
      if (s->replay_index == index) slot = s.get();
      if (s->replay_index < 0 && !unused) unused = s.get();
    }
  }
  gsize copied = 0;
  const bool again = slot != nullptr;
  if (again) {
    for (gsize at : frame.start_codes)
      memcpy(memory_ + slot->offset + at, kStartCode, sizeof kStartCode);
  } else {
    slot = unused ? unused : any;
    if (!slot) return -1;
    if (frame.footprint > buffer_size_) {
      /* The source checked this when it was made. */
      g_warning("kelm: a replay frame of %" G_GSIZE_FORMAT " bytes does not fit", frame.footprint);
      return -1;
    }
    for (size_t i = 0; i < frame.data.chunks.size(); ++i) {
      const std::vector<uint8_t> &c = frame.data.chunks[i];
      if (!c.empty()) memcpy(memory_ + slot->offset + frame.offsets[i], c.data(), c.size());
      copied += c.size();
    }
    hold_replay_locked(*slot, index);
  }
  make_ready_locked(*slot, frame.data, frame.offsets, now, again);
  count_replay_locked(copied);
  return gssize(copied);
}

void Pool::count_replay_locked(gsize copied_bytes) {
  PoolCounts::add(counts_.replayed, 1);
  if (!copied_bytes) return;
  PoolCounts::add(counts_.copied, 1);
  PoolCounts::add(counts_.copied_bytes, copied_bytes);
}

bool Pool::replay(const ReplayFrame &frame, gint index) {
  WakeChange change;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (replay_locked(frame, index, monotonic_ns()) < 0) return false;
    change = wake_change_locked();
  }
  apply_wake(change);
  return true;
}

void Pool::replay_on_demand(const std::vector<ReplayFrame> *frames) {
  WakeChange change;
  {
    std::lock_guard<std::mutex> guard(lock_);
    on_demand_ = frames && !frames->empty() ? frames : nullptr;
    on_demand_next_ = 0;
    change = wake_change_locked();
  }
  apply_wake(change);
}

bool Pool::locate(const void *data, guint &index, gint64 &ready_ns) {
  auto *byte = static_cast<const guint8 *>(data);
  if (!memory_ || byte < memory_ || byte >= memory_ + mapped_) return false;
  std::lock_guard<std::mutex> guard(lock_);
  const Slot &slot = *slots_[gsize(byte - memory_) / buffer_size_];
  index = slot.index;
  ready_ns = slot.ready_ns;
  return true;
}

bool Pool::deliver_unit(std::vector<FrameData> &frames) {
  WakeChange change;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (free_ < frames.size()) return false;
    for (const FrameData &frame : frames)
      if (frame_footprint(frame) > buffer_size_) {
        g_warning("kelm: a frame of %" G_GSIZE_FORMAT " bytes does not fit a buffer of %" G_GSIZE_FORMAT
                  "; dropped",
                  frame_footprint(frame), buffer_size_);
        return false;
      }
    for (FrameData &frame : frames) place_locked(*free_slot_locked(), frame);
    change = wake_change_locked();
  }
  apply_wake(change);
  return true;
}

bool Pool::wants_wake_locked() {
  if (!ready_.empty()) return true;
  if (on_demand_ && free_) return true;
  return spurious_pending(channel_);
}

Pool::WakeChange Pool::wake_change_locked() {
  const bool want = wants_wake_locked();
  /* With no change in flight the descriptor is what awake_ says: nothing to
   * do, and no lock to take, when that is what the pool holds. */
  if (wake_pending_.load(std::memory_order_acquire) == 0 &&
      awake_.load(std::memory_order_acquire) == want)
    return {};
  wake_pending_.fetch_add(1, std::memory_order_acq_rel);
  return {++wake_decided_, want};
}

void Pool::apply_wake(WakeChange change) {
  if (!change.seq) return;
  {
    std::lock_guard<std::mutex> wake_guard(wake_lock_);
    if (!broken_ && change.seq > wake_applied_) {
      wake_applied_ = change.seq;
      if (change.want != awake_.load(std::memory_order_relaxed)) {
        guint64 value = 1;
        ssize_t done = change.want ? write(wake_fd_, &value, sizeof value)
                                   : read(wake_fd_, &value, sizeof value);
        if (done == ssize_t(sizeof value)) awake_.store(change.want, std::memory_order_release);
      }
    }
  }
  wake_pending_.fetch_sub(1, std::memory_order_acq_rel);
}

void Pool::refresh_wake() {
  WakeChange change;
  {
    std::lock_guard<std::mutex> guard(lock_);
    change = wake_change_locked();
  }
  /* The pool lock is free again before the consumer wakes. */
  apply_wake(change);
}

void Pool::break_wake(KelmSimDescriptorFault fault) {
  std::lock_guard<std::mutex> wake_guard(wake_lock_);
  if (broken_) return;
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    g_warning("kelm: cannot break the descriptor of stream %u: %s", stream_id_, g_strerror(errno));
    return;
  }
  /* The descriptor's number stays; what it refers to becomes a pipe end
   * whose other end is closed: the read end reports a hang-up, the write
   * end (never written to) an error. */
  const bool hang_up = fault == KELM_SIM_DESCRIPTOR_HANG_UP;
  /* A poll in progress watches the old file.  It is woken only once the
   * number refers to the new one, so that whatever polls after that wake-up
   * sees the fault at once, not the old file still readable. */
  const int old_file = fcntl(wake_fd_, F_DUPFD_CLOEXEC, 0);
  close(ends[hang_up ? 1 : 0]);
  const int kept = ends[hang_up ? 0 : 1];
  if (dup3(kept, wake_fd_, O_CLOEXEC) < 0)
    g_warning("kelm: cannot break the descriptor of stream %u: %s", stream_id_, g_strerror(errno));
  close(kept);
  broken_ = true;
  guint64 value = 1;
  if (old_file < 0 || (!awake_.load(std::memory_order_relaxed) &&
                       write(old_file, &value, sizeof value) != ssize_t(sizeof value)))
    g_warning("kelm: cannot wake the descriptor of stream %u", stream_id_);
  if (old_file >= 0) close(old_file);
}

gint64 Pool::real_ns_locked(gint64 monotonic) {
  if (monotonic - real_offset_read_ >= kRealOffsetAge) {
    /* The wall clock between two monotonic reads, the closest pair of a few
     * tries (a thread preempted between them makes a wide one); the later
     * read makes the offset err on the early side, by at most that width. */
    gint64 width = G_MAXINT64;
    for (int i = 0; i < 3 && width > kRealOffsetWidth; ++i) {
      const gint64 before = monotonic_ns(), real = clock_ns(CLOCK_REALTIME);
      const gint64 after = monotonic_ns();
      if (after - before >= width) continue;
      width = after - before;
      real_offset_ = real - after;
      real_offset_read_ = after;
    }
  }
  return monotonic + real_offset_;
}

KelmBuffer *Pool::hand_out(GError **error) {
  KelmBuffer *buffer = nullptr;
  WakeChange change;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!consume_spurious(channel_)) {
      gint64 now = 0; /* read once: ready and handed out at the same time */
      if (ready_.empty() && on_demand_) {
        now = monotonic_ns();
        const gint index = gint(on_demand_next_ % on_demand_->size());
        if (replay_locked((*on_demand_)[index], index, now) >= 0) ++on_demand_next_;
      }
      if (!ready_.empty()) {
        Slot *slot = ready_.pop();
        slot->state = SlotState::loaned;
        _KelmFrame &f = slot->frame;
        if (!f.timestamp || !f.custom_timestamp) {
          if (!now) now = monotonic_ns();
          if (!f.timestamp) f.timestamp = guint64(now / 1000);
          if (!f.custom_timestamp) f.custom_timestamp = guint64(real_ns_locked(now) / 1000);
        }
        buffer = slot->buffer;
        /* The loan: the spare reference, else a new one. */
        if (!std::exchange(slot->spare, false)) g_object_ref(buffer);
        PoolCounts::add(counts_.handed_out, 1);
      }
    }
    change = wake_change_locked();
  }
  apply_wake(change);
  if (!buffer) g_set_error_literal(error, KELM_ERROR, KELM_ERROR_NO_BUFFER, "no buffer ready");
  return buffer;
}

bool Pool::give_back(KelmBuffer *buffer, GError **error) {
  Slot *slot = buffer->slot;
  if (!slot || slot->pool != this) {
    update_counters(generation_, [](KelmSimCounters &c) { c.foreign_unrefs++; });
    g_set_error(error, KELM_ERROR, KELM_ERROR_UNKNOWN_BUFFER, "buffer does not belong to stream %u",
                stream_id_);
    return false;
  }
  WakeChange change;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (slot->state != SlotState::loaned) {
      update_counters(generation_, [](KelmSimCounters &c) { c.double_unrefs++; });
      g_set_error(error, KELM_ERROR, KELM_ERROR_UNKNOWN_BUFFER,
                  "buffer %u of stream %u is not held", slot->index, stream_id_);
      return false;
    }
    slot->state = SlotState::free;
    ++free_;
    slot->spare = true; /* the loan, kept for the next one */
    PoolCounts::add(counts_.given_back, 1);
    change = wake_change_locked(); /* a free buffer is ready on demand */
  }
  apply_wake(change);
  notify_given_back();
  return true;
}

} /* namespace kelmsim */

/* ---- Buffers and frames ------------------------------------------------- */

namespace {

/* Reads what a slot says of its frame; fallback once the pool is gone.  The
 * fields are written only while the slot is free, never while it is loaned
 * to the caller. */
template <typename T, typename Read>
T read_slot(KelmBuffer *buffer, T fallback, Read read) {
  Pool::Slot *slot = buffer->slot;
  if (!slot) return fallback;
  return read(*slot);
}

void buffer_args(Call &call, KelmBuffer *buffer) {
  if (Pool::Slot *slot = buffer->slot) {
    call.arg("stream", slot->pool->stream_id());
    call.arg("buffer", slot->index);
  }
}

} /* namespace */

KelmFrame *kelm_buffer_get_frame(KelmBuffer *buffer) {
  g_return_val_if_fail(KELM_IS_BUFFER(buffer), nullptr);
  Call call("kelm_buffer_get_frame");
  buffer_args(call, buffer);
  if (call.injected()) {
    errno = EIO;
    return call.finish<KelmFrame *>(nullptr);
  }
  KelmFrame *frame = read_slot<KelmFrame *>(
      buffer, nullptr, [](Pool::Slot &s) { return s.has_frame ? &s.frame : nullptr; });
  if (!frame) errno = ENODATA;
  return call.finish(frame);
}

gint kelm_buffer_get_fd(KelmBuffer *buffer) {
  g_return_val_if_fail(KELM_IS_BUFFER(buffer), -1);
  Call call("kelm_buffer_get_fd");
  buffer_args(call, buffer);
  if (call.injected()) return gint(call.finish_number(-1));
  gint fd =
      read_slot<gint>(buffer, -1, [](Pool::Slot &s) { return s.no_fd ? -1 : s.pool->memory_fd(); });
  return gint(call.finish_number(fd));
}

gboolean kelm_buffer_is_complete(KelmBuffer *buffer) {
  g_return_val_if_fail(KELM_IS_BUFFER(buffer), FALSE);
  Call call("kelm_buffer_is_complete");
  buffer_args(call, buffer);
  return call.finish<gboolean>(
      read_slot<gboolean>(buffer, FALSE, [](Pool::Slot &s) { return s.complete; }));
}

guint32 kelm_frame_get_frame_type(KelmFrame *frame) {
  g_return_val_if_fail(frame, KELM_FRAME_TYPE_NONE);
  Call call("kelm_frame_get_frame_type");
  return guint32(call.finish_number(frame->frame_type));
}

gint32 kelm_frame_get_header_size(KelmFrame *frame) {
  g_return_val_if_fail(frame, -1);
  Call call("kelm_frame_get_header_size");
  return gint32(call.finish_number(frame->header_size));
}

guint64 kelm_frame_get_timestamp(KelmFrame *frame) {
  g_return_val_if_fail(frame, 0);
  Call call("kelm_frame_get_timestamp");
  return guint64(call.finish_number(gint64(frame->timestamp)));
}

guint64 kelm_frame_get_custom_timestamp(KelmFrame *frame) {
  g_return_val_if_fail(frame, 0);
  Call call("kelm_frame_get_custom_timestamp");
  return guint64(call.finish_number(gint64(frame->custom_timestamp)));
}

gboolean kelm_frame_shown(KelmFrame *frame) {
  g_return_val_if_fail(frame, FALSE);
  Call call("kelm_frame_shown");
  return call.finish<gboolean>(frame->shown);
}

KelmChunk kelm_frame_take_chunk(KelmFrame *frame, GError **error) {
  KelmChunk chunk{nullptr, 0, KELM_CHUNK_STATUS_ERROR, 0};
  g_return_val_if_fail(frame, chunk);
  Call call("kelm_frame_take_chunk", error);
  size_t index = frame->next_chunk++;
  call.arg("chunk", gint64(index + 1));
  if (call.injected()) {
    call.finish_number(chunk.status);
    return chunk;
  }
  if (!frame->pool) {
    g_set_error_literal(call.error(), KELM_ERROR, KELM_ERROR_INVALID_STATE,
                        "the buffer's stream is gone");
  } else if (frame->fail_chunk == index + 1) {
    g_set_error(call.error(), KELM_ERROR, frame->fail_code, "chunk %u could not be read",
                guint(index + 1));
  } else {
    chunk.status = 0;
    if (index < frame->chunks.size()) {
      chunk.data = frame->pool->memory() + frame->chunks[index].offset;
      chunk.size = frame->chunks[index].size;
      chunk.offset = gint64(frame->chunks[index].offset);
    }
    call.arg("size", gint64(chunk.size));
    call.arg("offset", chunk.offset);
  }
  call.finish_number(chunk.status);
  return chunk;
}
