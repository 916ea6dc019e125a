/* H.265 with libx265: ultrafast zero-latency preset, no B-frames, one frame
 * thread on a pool of three, key frames (IDR) placed by the shared scheduler.
 * With "gdr" > 1 the encoder uses periodic intra refresh over gdr frames.
 *
 * What keeps 1080p30 in real time on two cores (CPU per 1080p frame on the
 * development machine, see bench/bench_encoders.cpp): coding units of 32x32
 * only, no split into 16x16 (ultrafast alone: about 45 ms; one CU size:
 * about 28 ms, for some 15 % more bytes at the same quality); the encoder's
 * threads kept where the camera runs (see PoolThreads); and one worker more
 * than the camera's two cores: a worker waiting for the row above it (the
 * rows run as a wavefront) or for the lookahead then leaves no core idle.
 * On a loaded two-core budget that took the slowest frames at 720p from
 * 50-65 to 40-45 ms and the captures missed in 900 from 0-10 to 0-1. */
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>
#include <x265.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

#include "encoder.h"
#include "kelm.h"

namespace kelmsim::detail {

namespace {

constexpr const char *kPreset = "ultrafast";
constexpr const char *kPool = "3";

struct X265ParamFree {
  void operator()(x265_param *p) const { x265_param_free(p); }
};
struct X265Close {
  void operator()(x265_encoder *e) const { x265_encoder_close(e); }
};
using X265Param = std::unique_ptr<x265_param, X265ParamFree>;
using X265Handle = std::unique_ptr<x265_encoder, X265Close>;

/* libx265's worker and frame threads move themselves onto every CPU of
 * their NUMA node and down to nice 10 as they start.  Under `taskset` or in
 * a cgroup-less two-core budget that lets them leave the camera's cores,
 * and on a loaded machine the niced workers starve and the stream falls
 * behind.  The threads that opening the encoder created are put back on the
 * CPUs and the niceness of the thread that opened it, once per picture (they
 * start asynchronously; a check is a few system calls).  Raising a thread's
 * priority back needs the privilege to do so; without it they stay niced. */
class PoolThreads {
 public:
  /* Around x265_encoder_open: the threads that appeared in between. */
  void before_open() { before_ = thread_ids(); }
  void after_open() {
    const std::vector<pid_t> after = thread_ids();
    threads_.clear();
    std::set_difference(after.begin(), after.end(), before_.begin(), before_.end(),
                        std::back_inserter(threads_));
    CPU_ZERO(&cpus_);
    have_cpus_ = sched_getaffinity(0, sizeof cpus_, &cpus_) == 0;
    errno = 0;
    nice_ = getpriority(PRIO_PROCESS, 0);
    have_nice_ = errno == 0;
  }
  void keep() const {
    for (pid_t tid : threads_) {
      cpu_set_t cpus;
      if (have_cpus_ && sched_getaffinity(tid, sizeof cpus, &cpus) == 0 &&
          !CPU_EQUAL(&cpus, &cpus_))
        sched_setaffinity(tid, sizeof cpus_, &cpus_);
      errno = 0;
      const int nice = getpriority(PRIO_PROCESS, id_t(tid));
      if (have_nice_ && errno == 0 && nice > nice_) setpriority(PRIO_PROCESS, id_t(tid), nice_);
    }
  }

 private:
  std::vector<pid_t> before_, threads_;
  cpu_set_t cpus_;
  bool have_cpus_ = false, have_nice_ = false;
  int nice_ = 0;
};

class X265Encoder : public H26xEncoder {
 public:
  explicit X265Encoder(const PictureConfig &cfg) : H26xEncoder(H26x::kH265, cfg) {}

  bool open(std::string &error) {
    X265Param p(x265_param_alloc());
    if (!p || x265_param_default_preset(p.get(), kPreset, "zerolatency") < 0) {
      error = "x265: cannot set up parameters";
      return false;
    }
    p->logLevel = X265_LOG_ERROR;
    p->numaPools = kPool;
    p->frameNumThreads = 1;
    p->sourceWidth = cfg_.width;
    p->sourceHeight = cfg_.height;
    p->internalCsp = X265_CSP_I420;
    p->bRepeatHeaders = 1;
    p->bAnnexB = 1;
    p->bEmitInfoSEI = 0;
    p->bOpenGOP = 0;
    p->bframes = 0;
    p->lookaheadDepth = 0;
    p->scenecutThreshold = 0;
    p->keyframeMin = 1;
    p->keyframeMax = -1;         /* only the key frames we ask for */
    p->minCUSize = p->maxCUSize; /* one coding-unit size: see the top */
    set_colour_description(*p);
    if (cfg_.gdr > 1) {
      p->bIntraRefresh = 1;
      p->keyframeMax = int(cfg_.gdr);
    }
    set_rate_control(*p);
    threads_.before_open();
    X265Handle handle(x265_encoder_open(p.get()));
    if (!handle) {
      error = "x265: x265_encoder_open failed";
      return false;
    }
    /* The old encoder's threads are gone once it is closed (below). */
    threads_.after_open();
    enc_ = std::move(handle);
    param_ = std::move(p);
    chroma_.resize(cfg_.width, cfg_.height);
    return true;
  }

 protected:
  bool code_picture(const Picture &pic, bool key, std::vector<NalSpan> &nals, uint32_t &frame_type,
                    std::string &error) override {
    if (pic.gray || pic.width != cfg_.width || pic.height != cfg_.height) {
      error = "x265: picture is not NV12 of the stream's size";
      return false;
    }
    /* x265 reads planar 4:2:0: split the interleaved chroma (once for all
     * pictures of the scene's geometry). */
    chroma_.take(pic);
    x265_picture in, out;
    x265_picture_init(param_.get(), &in);
    x265_picture_init(param_.get(), &out);
    in.colorSpace = X265_CSP_I420;
    in.bitDepth = 8;
    in.planes[0] = const_cast<uint8_t *>(pic.data.data());
    in.planes[1] = chroma_.u();
    in.planes[2] = chroma_.v();
    in.stride[0] = pic.width;
    in.stride[1] = in.stride[2] = pic.width / 2;
    in.sliceType = key ? X265_TYPE_IDR : X265_TYPE_AUTO;
    in.pts = pts_++;
    x265_nal *nal = nullptr;
    uint32_t n_nal = 0;
    threads_.keep();
    const int got = x265_encoder_encode(enc_.get(), &nal, &n_nal, &in, &out);
    if (got < 0) {
      error = "x265: x265_encoder_encode failed";
      return false;
    }
    if (got == 0) {
      error = "x265: encoder held a picture back";
      return false;
    }
    nals.clear();
    for (uint32_t i = 0; i < n_nal; ++i) {
      const int skip = nal[i].payload[2] == 1 ? 3 : 4;
      nals.push_back({nal[i].payload + skip, size_t(nal[i].sizeBytes - skip)});
    }
    frame_type = out.sliceType == X265_TYPE_IDR ? KELM_FRAME_TYPE_H265_IDR
                 : out.sliceType == X265_TYPE_I ? KELM_FRAME_TYPE_H265_I
                                                : KELM_FRAME_TYPE_H265_P;
    return true;
  }

  bool apply_rate_control(std::string &error) override {
    x265_param p = *param_; /* shallow: the parameters own no memory */
    set_rate_control(p);
    const bool changed = p.rc.rateControlMode != param_->rc.rateControlMode ||
                         p.rc.rfConstant != param_->rc.rfConstant ||
                         p.rc.bitrate != param_->rc.bitrate ||
                         p.rc.vbvMaxBitrate != param_->rc.vbvMaxBitrate ||
                         p.rc.vbvBufferSize != param_->rc.vbvBufferSize ||
                         p.fpsNum != param_->fpsNum || p.fpsDenom != param_->fpsDenom;
    if (!changed) return true;
    /* x265_encoder_reconfig accepts new rate-control values but goes on
     * coding at the old ones, so a change starts a new encoder (and with it
     * a new GOP). */
    if (!open(error)) return false;
    rebuilt_ = true;
    return true;
  }

  bool is_key_type(uint32_t t) const override {
    return t == KELM_FRAME_TYPE_H265_IDR || t == KELM_FRAME_TYPE_H265_I;
  }

 private:
  void set_colour_description(x265_param &p) const {
    const ColourDescription colour = colour_description(cfg_);
    p.vui.bEnableVideoSignalTypePresentFlag = 1;
    p.vui.videoFormat = 5; /* unspecified */
    p.vui.bEnableVideoFullRangeFlag = 0;
    p.vui.bEnableColorDescriptionPresentFlag = 1;
    p.vui.colorPrimaries = colour.primaries;
    p.vui.transferCharacteristics = colour.transfer;
    p.vui.matrixCoeffs = colour.matrix;
  }

  void set_rate_control(x265_param &p) const {
    uint32_t num, den;
    framerate_fraction(cfg_.framerate, num, den);
    p.fpsNum = num;
    p.fpsDenom = den;
    const RateControl rc = plan_rate_control(cfg_, 10, 51);
    p.rc.vbvMaxBitrate = 0;
    p.rc.vbvBufferSize = 0;
    if (rc.mode == RateControl::kAverage) {
      /* Average with a loose cap, so that a new target shows within a second. */
      p.rc.rateControlMode = X265_RC_ABR;
      p.rc.bitrate = int(rc.kbps);
      p.rc.vbvMaxBitrate = int(2 * rc.kbps);
      p.rc.vbvBufferSize = int(rc.kbps);
    } else {
      p.rc.rateControlMode = X265_RC_CRF;
      p.rc.rfConstant = rc.quality;
      if (rc.mode == RateControl::kCapped) {
        p.rc.vbvMaxBitrate = int(rc.kbps);
        p.rc.vbvBufferSize = int(rc.kbps);
      }
    }
  }

  X265Param param_;
  X265Handle enc_; /* after param_: closed before its parameters are freed */
  ChromaPlanes chroma_;
  int64_t pts_ = 0;
  PoolThreads threads_;
};

} /* namespace */

std::unique_ptr<Encoder> make_x265_encoder(const PictureConfig &cfg, std::string &error) {
  return open_encoder<X265Encoder>(cfg, error);
}

} /* namespace kelmsim::detail */
