/* Frame sources: what fills a stream's pool.  The scripted source delivers
 * the frames tests queue, in order, as fast as the pool allows; the generated
 * source is a paced synthetic camera that renders the scene and encodes it;
 * the replay source hands out frames encoded once, for benchmarks. */
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <thread>

#include <atomic>

#include "sim-internal.h"

namespace kelmsim {

namespace {

class ScriptedSource : public FrameSource {
 public:
  explicit ScriptedSource(Pool &pool) : pool_(pool), serial_(next_serial_++) {}
  void start() override {
    started_ = true;
    own_scripted_frames(pool_.channel(), serial_);
    poke();
  }
  void stop() override { started_ = false; }
  bool fills_given_back() const override { return true; }
  void poke() override {
    if (!started_) return;
    pool_.deliver_while(
        [this](FrameData &frame) { return take_scripted_frame(pool_.channel(), serial_, frame); });
  }

 private:
  Pool &pool_;
  const guint64 serial_;
  bool started_ = false; /* the stream calls with its core lock held */
  static inline std::atomic<guint64> next_serial_{1};
};

using Clock = std::chrono::steady_clock; /* CLOCK_MONOTONIC */

Clock::duration frame_period(double framerate) {
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(1.0 / framerate));
}

/* Frame types of the formats whose encoders do not name one. */
guint32 frame_type_for(uint32_t format, guint32 encoder_type) {
  switch (format) {
    case KELM_FORMAT_JPEG: return KELM_FRAME_TYPE_JPEG;
    case KELM_FORMAT_YUV: return KELM_FRAME_TYPE_YUV;
    default: return encoder_type;
  }
}

/* One encoder output as the pool takes it; timestamps 0 = when delivered. */
FrameData frame_from_encoded(uint32_t format, EncodedFrame &&e, guint64 timestamp,
                             guint64 custom_timestamp) {
  FrameData f;
  f.frame_type = frame_type_for(format, e.frame_type);
  f.header_size = e.header_size;
  f.timestamp = timestamp;
  f.custom_timestamp = custom_timestamp;
  f.complete = e.complete;
  f.shown = e.shown;
  f.page_align = e.page_align || format == KELM_FORMAT_JPEG;
  f.chunks = std::move(e.chunks);
  return f;
}

/* Counts a frame the camera could not deliver. */
bool count_dropped(Pool &pool) {
  update_counters(pool.generation(), [](KelmSimCounters &c) { c.dropped_frames++; });
  return false;
}

/* The paced camera.  Its sensor captures on a fixed grid of frame times:
 * a frame's timestamp is its capture time, however long rendering and
 * coding it took, so a slow key frame delays its delivery, not its
 * timestamp, and the next frames catch up.  The camera holds kHeldCaptures
 * captured pictures while it codes: when the producer falls further behind,
 * the oldest captures are lost, counted, and the scene moves on in real
 * time.  (Two: an AV1 key frame takes about two frame periods at 720p on
 * two cores, an inter frame well under one.)
 *
 * What the camera drops never leaves a decoder without a reference: a frame
 * with no buffer free for it is dropped before it is coded; the later layers
 * of an AV1 temporal unit wait for buffers given back (the captures due
 * meanwhile are lost before coding), so that a unit begun is delivered
 * whole; and a frame that is coded but cannot be delivered (larger than a
 * buffer, an encoder failure) makes the next picture a key frame. */
class GeneratedSource : public FrameSource {
  static constexpr uint64_t kHeldCaptures = 2;

 public:
  GeneratedSource(Pool &pool, const PictureConfig &cfg, std::unique_ptr<Encoder> encoder)
      : pool_(pool), cfg_(cfg), layered_(cfg.layers), encoder_(std::move(encoder)) {}
  ~GeneratedSource() override { stop(); }

  void start() override {
    std::lock_guard<std::mutex> guard(lock_);
    if (thread_.joinable()) return;
    stopping_ = false;
    thread_ = std::thread([this] { run(); });
  }

  void stop() override {
    {
      std::lock_guard<std::mutex> guard(lock_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  /* A layered unit's later frames wait for a buffer given back. */
  bool fills_given_back() const override { return layered_; }
  void poke() override {
    { std::lock_guard<std::mutex> guard(lock_); }
    wake_.notify_all();
  }

  /* The first picture captured after the call is a key frame: a producer
   * behind its captures may be about to code one captured before it. */
  void force_key() override {
    std::lock_guard<std::mutex> guard(lock_);
    if (!force_key_) key_asked_at_ = Clock::now();
    force_key_ = true;
  }

  bool reconfigure(const PictureConfig &cfg, std::string &) override {
    {
      std::lock_guard<std::mutex> guard(lock_);
      rate_changed_ = cfg.framerate != cfg_.framerate;
      cfg_ = cfg;
      reconfigure_ = true;
    }
    wake_.notify_all();
    return true;
  }

 private:
  void run() {
    uint64_t n = 0;
    std::unique_lock<std::mutex> guard(lock_);
    Clock::time_point next = Clock::now(); /* the next capture time */
    while (!stopping_) {
      if (wake_.wait_until(guard, next, [this] { return stopping_ || rate_changed_; })) {
        if (stopping_) break;
        rate_changed_ = false; /* the new pace starts now */
        next = Clock::now() + frame_period(cfg_.framerate);
        continue;
      }
      const Clock::duration period = frame_period(cfg_.framerate);
      const Clock::duration behind = Clock::now() - next;
      if (behind >= kHeldCaptures * period) {
        /* Captures made while the producer was busy with older frames and
         * had no room to keep them: lost before coding. */
        const auto missed = uint64_t(behind / period) + 1 - kHeldCaptures;
        next += period * missed;
        n += missed;
        update_counters(pool_.generation(),
                        [missed](KelmSimCounters &c) { c.missed_captures += guint(missed); });
      }
      PictureConfig cfg = cfg_;
      const bool key = force_key_ && key_asked_at_ <= next;
      if (key) force_key_ = false;
      bool reconfigure = std::exchange(reconfigure_, false);
      guard.unlock();
      const bool made = produce(cfg, key, reconfigure, n++, next, guard);
      if (!guard.owns_lock()) guard.lock();
      if (!made && key) { /* a request waits for a frame made */
        if (!force_key_ || key_asked_at_ > next) key_asked_at_ = next;
        force_key_ = true;
      }
      next += period;
    }
  }

  /* One frame time, captured at `capture`: false when the frame was
   * dropped.  `guard` (lock_, not held on entry) may be left held. */
  bool produce(const PictureConfig &cfg, bool key, bool reconfigure, uint64_t n,
               Clock::time_point capture, std::unique_lock<std::mutex> &guard) {
    /* No room: the camera drops the frame before making it, so the encoder
     * never sees a frame that is not delivered. */
    if (!pool_.has_free()) return dropped();
    const gint64 mono_now = g_get_monotonic_time();
    const gint64 captured_us =
        std::chrono::duration_cast<std::chrono::microseconds>(capture.time_since_epoch()).count();
    const guint64 timestamp = guint64(std::min(captured_us, mono_now));
    const guint64 custom_timestamp = guint64(g_get_real_time() - mono_now + gint64(timestamp));
    scene_render(cfg, n, picture_);

    std::string error;
    if (reconfigure && !encoder_->reconfigure(cfg, error))
      g_warning("kelm: encoder reconfiguration failed: %s", error.c_str());
    std::vector<EncodedFrame> encoded;
    const bool repair = std::exchange(repair_, false);
    if (!encoder_->encode(picture_, key || repair, encoded, error)) {
      g_warning("kelm: encoding frame %" G_GUINT64_FORMAT " failed: %s", n, error.c_str());
      repair_ = true;
      return dropped();
    }
    if (encoded.empty()) return true; /* the encoder holds the picture back */
    for (size_t i = 0; i < encoded.size(); ++i) {
      std::vector<FrameData> frame;
      frame.push_back(
          frame_from_encoded(cfg.format, std::move(encoded[i]), timestamp, custom_timestamp));
      /* The first frame has the buffer found free above (only this thread
       * fills buffers); a later layer waits for one given back. */
      if (i > 0 && !wait_for_room(guard)) return dropped(); /* stopping */
      if (!pool_.deliver_unit(frame)) {
        repair_ = true;
        return dropped();
      }
    }
    return true;
  }

  /* Waits until a buffer is free or the source stops; true when a buffer
   * is free. */
  bool wait_for_room(std::unique_lock<std::mutex> &guard) {
    if (!guard.owns_lock()) guard.lock();
    wake_.wait(guard, [this] { return stopping_ || pool_.has_free(); });
    const bool room = !stopping_ && pool_.has_free();
    guard.unlock();
    return room;
  }

  bool dropped() { return count_dropped(pool_); }

  Pool &pool_;
  std::mutex lock_;
  std::condition_variable wake_;
  /* Guarded by lock_: */
  PictureConfig cfg_;
  bool stopping_ = false, force_key_ = false, reconfigure_ = false, rate_changed_ = false;
  Clock::time_point key_asked_at_; /* of the oldest request not yet answered */
  const bool layered_;
  /* Used by the producer thread only: */
  std::unique_ptr<Encoder> encoder_;
  Picture picture_;
  bool repair_ = false; /* a coded frame was lost: the next one is a key frame */
  std::thread thread_;
};

/* ---- Replay ----------------------------------------------------------------- */

/* Padding that brings a coded frame up to `total` bytes and keeps it valid:
 * H.264/H.265 a filler-data NAL unit as a further chunk, AV1 a padding OBU at
 * the end of the temporal unit, JPEG APP15 segments after the start of image.
 * Raw pictures take their size from the geometry. */
void pad_frame(uint32_t format, FrameData &f, gsize total) {
  gsize size = 0;
  for (const auto &c : f.chunks) size += c.size();
  if (total <= size || f.chunks.empty()) return;
  gsize need = total - size;
  switch (format) {
    case KELM_FORMAT_H264:
    case KELM_FORMAT_H265: {
      /* Start code, NAL header (type 12, or 38 with temporal id 0), payload
       * of 0xff bytes and the trailing bits. */
      std::vector<uint8_t> nal = {0, 0, 0, 1, 0x0c};
      if (format == KELM_FORMAT_H265) nal = {0, 0, 0, 1, 38 << 1, 0x01};
      if (need < nal.size() + 1) return;
      nal.resize(need - 1, 0xff);
      nal.push_back(0x80);
      f.chunks.push_back(std::move(nal));
      break;
    }
    case KELM_FORMAT_AV1: {
      /* OBU_PADDING (type 15) with its size field (LEB128). */
      auto leb128_size = [](gsize v) {
        gsize n = 1;
        while (v >>= 7) ++n;
        return n;
      };
      gsize payload = 0;
      for (gsize field = 1; field <= 8 && !payload; ++field)
        if (need > field + 1 && leb128_size(need - 1 - field) == field) payload = need - 1 - field;
      if (payload == 0) return;
      std::vector<uint8_t> obu = {15 << 3 | 0x02};
      for (gsize v = payload;; v >>= 7) {
        obu.push_back(uint8_t((v & 0x7f) | (v > 0x7f ? 0x80 : 0)));
        if (v <= 0x7f) break;
      }
      obu.resize(obu.size() + payload, 0);
      f.chunks[0].insert(f.chunks[0].end(), obu.begin(), obu.end());
      break;
    }
    case KELM_FORMAT_JPEG: {
      /* Segments of at most 65535 length bytes, each 2 marker bytes more. */
      std::vector<uint8_t> segments;
      while (need >= 4) {
        gsize length = std::min<gsize>(need - 2, 65535);
        if (need - (length + 2) > 0 && need - (length + 2) < 4) length -= 4;
        segments.insert(segments.end(), {0xff, 0xef, uint8_t(length >> 8), uint8_t(length)});
        segments.resize(segments.size() + length - 2, 0);
        need -= length + 2;
      }
      std::vector<uint8_t> &jpeg = f.chunks[0];
      if (jpeg.size() >= 2) jpeg.insert(jpeg.begin() + 2, segments.begin(), segments.end());
      break;
    }
    default: break;
  }
}

/* Encodes the scene once into the frames a replay source cycles through. */
bool build_replay_frames(const PictureConfig &stream_cfg, const ReplayDesc &desc, guint count,
                         gsize buffer_size, std::vector<ReplayFrame> &out, std::string &error) {
  PictureConfig cfg = stream_cfg;
  cfg.layers = false; /* one frame per temporal unit */
  std::unique_ptr<Encoder> encoder = make_encoder(cfg, error);
  if (!encoder) return false;
  const bool h26x = cfg.format == KELM_FORMAT_H264 || cfg.format == KELM_FORMAT_H265;
  Picture picture;
  for (uint64_t n = 0; out.size() < count; ++n) {
    scene_render(cfg, n, picture);
    std::vector<EncodedFrame> encoded;
    if (!encoder->encode(picture, n == 0, encoded, error)) return false;
    for (EncodedFrame &e : encoded) {
      if (out.size() == count) break;
      FrameData f = frame_from_encoded(cfg.format, std::move(e), 0, 0);
      pad_frame(cfg.format, f, desc.frame_size);
      out.push_back(replay_frame_layout(std::move(f), h26x));
      if (out.back().footprint > buffer_size) {
        error = "a replay frame of " + std::to_string(out.back().footprint) +
                " bytes does not fit a buffer of " + std::to_string(buffer_size);
        return false;
      }
    }
  }
  return true;
}

/* Frames encoded once and handed out again and again: as fast as the
 * consumer takes them (made ready on demand in a free buffer, on its thread,
 * when it takes one), or paced at the stream's frame rate by a thread of its
 * own. */
class ReplaySource : public FrameSource {
 public:
  ReplaySource(Pool &pool, bool paced, double framerate, std::vector<ReplayFrame> frames)
      : pool_(pool), paced_(paced), framerate_(framerate), frames_(std::move(frames)) {}
  ~ReplaySource() override { stop(); }

  void start() override {
    if (!paced_) {
      pool_.replay_on_demand(&frames_);
      return;
    }
    std::lock_guard<std::mutex> guard(lock_);
    if (thread_.joinable()) return;
    stopping_ = false;
    thread_ = std::thread([this] { run(); });
  }

  void stop() override {
    if (!paced_) pool_.replay_on_demand(nullptr);
    {
      std::lock_guard<std::mutex> guard(lock_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  bool reconfigure(const PictureConfig &cfg, std::string &) override {
    std::lock_guard<std::mutex> guard(lock_);
    framerate_ = cfg.framerate;
    return true;
  }

 private:
  /* The next frame in turn; false when no buffer is free. */
  bool deliver_next() {
    gint index = gint(next_ % frames_.size());
    if (!pool_.replay(frames_[index], index)) return false;
    ++next_;
    return true;
  }

  void run() {
    std::unique_lock<std::mutex> guard(lock_);
    Clock::time_point next = Clock::now();
    while (!stopping_) {
      if (wake_.wait_until(guard, next, [this] { return stopping_; })) break;
      guard.unlock();
      if (!deliver_next()) count_dropped(pool_);
      guard.lock();
      next += frame_period(framerate_);
      Clock::time_point now = Clock::now();
      if (next < now) next = now; /* fell behind: no burst to catch up */
    }
  }

  Pool &pool_;
  const bool paced_;
  std::mutex lock_;
  std::condition_variable wake_;
  /* Guarded by lock_: */
  double framerate_;
  bool stopping_ = false;
  /* The paced thread's: */
  uint64_t next_ = 0;
  const std::vector<ReplayFrame> frames_;
  std::thread thread_;
};

} /* namespace */

std::unique_ptr<FrameSource> make_replay_source(Pool &pool, const PictureConfig &cfg,
                                                const ReplayDesc &desc, guint pool_size,
                                                std::string &error) {
  std::vector<ReplayFrame> frames;
  if (!build_replay_frames(cfg, desc, desc.frames ? desc.frames : pool_size, pool.buffer_size(),
                           frames, error))
    return nullptr;
  return std::make_unique<ReplaySource>(pool, desc.paced, cfg.framerate, std::move(frames));
}

std::unique_ptr<FrameSource> make_scripted_source(Pool &pool) {
  return std::make_unique<ScriptedSource>(pool);
}

std::unique_ptr<FrameSource> make_generated_source(Pool &pool, const PictureConfig &cfg,
                                                   std::string &error) {
  std::unique_ptr<Encoder> encoder = make_encoder(cfg, error);
  if (!encoder) return nullptr;
  return std::make_unique<GeneratedSource>(pool, cfg, std::move(encoder));
}

} /* namespace kelmsim */
