// Frame sources: what fills a stream's pool.  The scripted source delivers
// the frames tests queue, in order, as fast as the pool allows; the generated
// source is a paced synthetic camera that renders the scene and encodes it.
#include <chrono>
#include <condition_variable>
#include <thread>

#include "sim-internal.h"

namespace kelmsim {

namespace {

class ScriptedSource : public FrameSource {
 public:
  explicit ScriptedSource(Pool &pool) : pool_(pool) {}
  void start() override {
    started_ = true;
    poke();
  }
  void stop() override { started_ = false; }
  void poke() override {
    if (!started_) return;
    pool_.deliver_while([this](FrameData &frame) { return take_scripted_frame(pool_.channel(), frame); });
  }

 private:
  Pool &pool_;
  bool started_ = false;  // the stream calls with its core lock held
};

using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC

Clock::duration frame_period(double framerate) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / framerate));
}

// Frame types of the formats whose encoders do not name one.
guint32 frame_type_for(uint32_t format, guint32 encoder_type) {
  switch (format) {
    case KELM_FORMAT_JPEG:
      return KELM_FRAME_TYPE_JPEG;
    case KELM_FORMAT_YUV:
      return KELM_FRAME_TYPE_YUV;
    default:
      return encoder_type;
  }
}

class GeneratedSource : public FrameSource {
 public:
  GeneratedSource(Pool &pool, const PictureConfig &cfg, std::unique_ptr<Encoder> encoder)
      : pool_(pool), cfg_(cfg), encoder_(std::move(encoder)) {}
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

  void force_key() override {
    std::lock_guard<std::mutex> guard(lock_);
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
    Clock::time_point next = Clock::now();
    while (!stopping_) {
      if (wake_.wait_until(guard, next, [this] { return stopping_ || rate_changed_; })) {
        if (stopping_) break;
        rate_changed_ = false;  // the new pace starts now
        next = Clock::now() + frame_period(cfg_.framerate);
        continue;
      }
      PictureConfig cfg = cfg_;
      bool key = std::exchange(force_key_, false);
      bool reconfigure = std::exchange(reconfigure_, false);
      guard.unlock();
      if (!produce(cfg, key, reconfigure, n++)) {
        guard.lock();
        force_key_ = force_key_ || key;  // a request waits for a frame made
      } else {
        guard.lock();
      }
      next += frame_period(cfg_.framerate);
      Clock::time_point now = Clock::now();
      if (next < now) next = now;  // fell behind: no burst to catch up
    }
  }

  // One frame time: false when the frame was dropped.
  bool produce(const PictureConfig &cfg, bool key, bool reconfigure, uint64_t n) {
    // No room: the camera drops the frame before making it, so the encoder
    // never sees a frame that is not delivered.
    if (!pool_.has_free()) return dropped();
    guint64 timestamp = guint64(g_get_monotonic_time());
    guint64 custom_timestamp = guint64(g_get_real_time());
    scene_render(cfg, n, picture_);

    std::string error;
    if (reconfigure && !encoder_->reconfigure(cfg, error))
      g_warning("kelm: encoder reconfiguration failed: %s", error.c_str());
    std::vector<EncodedFrame> encoded;
    if (!encoder_->encode(picture_, key, encoded, error)) {
      g_warning("kelm: encoding frame %" G_GUINT64_FORMAT " failed: %s", n, error.c_str());
      return dropped();
    }
    if (encoded.empty()) return true;  // the encoder holds the picture back
    std::vector<FrameData> frames;
    for (EncodedFrame &e : encoded) {
      FrameData f;
      f.frame_type = frame_type_for(cfg.format, e.frame_type);
      f.header_size = e.header_size;
      f.timestamp = timestamp;
      f.custom_timestamp = custom_timestamp;
      f.complete = e.complete;
      f.shown = e.shown;
      f.page_align = e.page_align || cfg.format == KELM_FORMAT_JPEG;
      f.chunks = std::move(e.chunks);
      frames.push_back(std::move(f));
    }
    return pool_.deliver_unit(frames) || dropped();
  }

  bool dropped() {
    update_counters(pool_.generation(), [](KelmSimCounters &c) { c.dropped_frames++; });
    return false;
  }

  Pool &pool_;
  std::mutex lock_;
  std::condition_variable wake_;
  // Guarded by lock_:
  PictureConfig cfg_;
  bool stopping_ = false, force_key_ = false, reconfigure_ = false, rate_changed_ = false;
  // Used by the producer thread only:
  std::unique_ptr<Encoder> encoder_;
  Picture picture_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<FrameSource> make_scripted_source(Pool &pool) {
  return std::make_unique<ScriptedSource>(pool);
}

std::unique_ptr<FrameSource> make_generated_source(Pool &pool, const PictureConfig &cfg,
                                                   std::string &error) {
  std::unique_ptr<Encoder> encoder = make_encoder(cfg, error);
  if (!encoder) return nullptr;
  return std::make_unique<GeneratedSource>(pool, cfg, std::move(encoder));
}

}  // namespace kelmsim
