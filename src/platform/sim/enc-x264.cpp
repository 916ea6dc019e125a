/* H.264 with libx264: zero-latency, no B-frames, two threads (one slice
 * each), key frames placed by the shared scheduler.  With "gdr" > 1 the
 * encoder refreshes the picture column by column over gdr frames between
 * key frames (periodic intra refresh, with recovery point SEI). */
#include <cstdint>
/* x264.h needs the fixed-width types declared first. */
#include <x264.h>

#include "encoder.h"
#include "kelm.h"

namespace kelmsim::detail {

namespace {

/* The preset keeps 1080p30 in real time on two cores with room to spare
 * (see bench/bench_encoders.cpp). */
constexpr const char *kPreset = "superfast";
constexpr int kThreads = 2;
constexpr const char *kProfiles[] = {"baseline", "main", "high"};

struct X264Close {
  void operator()(x264_t *h) const { x264_encoder_close(h); }
};
using X264Handle = std::unique_ptr<x264_t, X264Close>;

class X264Encoder : public H26xEncoder {
 public:
  explicit X264Encoder(const PictureConfig &cfg) : H26xEncoder(H26x::kH264, cfg) {}

  bool open(std::string &error) {
    x264_param_t p;
    if (x264_param_default_preset(&p, kPreset, "zerolatency") < 0) {
      error = "x264: unknown preset";
      return false;
    }
    p.i_log_level = X264_LOG_ERROR;
    p.i_threads = kThreads;
    p.b_sliced_threads = 1;
    p.i_width = cfg_.width;
    p.i_height = cfg_.height;
    p.i_csp = X264_CSP_NV12;
    p.b_vfr_input = 0;
    p.b_repeat_headers = 1;
    p.b_annexb = 1;
    p.b_aud = 0;
    p.i_bframe = 0;
    p.i_scenecut_threshold = 0;
    p.i_keyint_max = X264_KEYINT_MAX_INFINITE;
    if (cfg_.gdr > 1) {
      p.b_intra_refresh = 1;
      p.i_keyint_max = int(cfg_.gdr);
    }
    const ColourDescription colour = colour_description(cfg_);
    p.vui.i_vidformat = 5; /* unspecified */
    p.vui.b_fullrange = 0;
    p.vui.i_colorprim = colour.primaries;
    p.vui.i_transfer = colour.transfer;
    p.vui.i_colmatrix = colour.matrix;
    set_rate_control(p);
    const char *profile = kProfiles[cfg_.h264_profile < 3 ? cfg_.h264_profile : 1];
    if (x264_param_apply_profile(&p, profile) < 0) {
      error = "x264: profile not applicable";
      return false;
    }
    X264Handle handle(x264_encoder_open(&p));
    if (!handle) {
      error = "x264: x264_encoder_open failed";
      return false;
    }
    enc_ = std::move(handle);
    param_ = p;
    return true;
  }

 protected:
  bool code_picture(const Picture &pic, bool key, std::vector<NalSpan> &nals, uint32_t &frame_type,
                    std::string &error) override {
    if (pic.gray || pic.width != cfg_.width || pic.height != cfg_.height) {
      error = "x264: picture is not NV12 of the stream's size";
      return false;
    }
    x264_picture_t in, out;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_NV12;
    in.img.i_plane = 2;
    uint8_t *base = const_cast<uint8_t *>(pic.data.data());
    in.img.plane[0] = base;
    in.img.i_stride[0] = pic.width;
    in.img.plane[1] = base + size_t(pic.width) * pic.height;
    in.img.i_stride[1] = pic.width;
    in.i_type = key ? X264_TYPE_IDR : X264_TYPE_AUTO;
    in.i_pts = pts_++;
    x264_nal_t *nal = nullptr;
    int n_nal = 0;
    if (x264_encoder_encode(enc_.get(), &nal, &n_nal, &in, &out) < 0) {
      error = "x264: x264_encoder_encode failed";
      return false;
    }
    nals.clear();
    for (int i = 0; i < n_nal; ++i) {
      /* Annex B payloads begin with a 3- or 4-byte start code. */
      const int skip = nal[i].p_payload[2] == 1 ? 3 : 4;
      nals.push_back({nal[i].p_payload + skip, size_t(nal[i].i_payload - skip)});
    }
    frame_type = out.i_type == X264_TYPE_IDR  ? KELM_FRAME_TYPE_H264_IDR
                 : IS_X264_TYPE_I(out.i_type) ? KELM_FRAME_TYPE_H264_I
                                              : KELM_FRAME_TYPE_H264_P;
    return true;
  }

  bool apply_rate_control(std::string &error) override {
    x264_param_t p = param_;
    set_rate_control(p);
    /* Rate-control method, VBV on/off and the time base are fixed once the
     * encoder is open; for those start afresh. */
    const bool same_kind = p.rc.i_rc_method == param_.rc.i_rc_method &&
                           (p.rc.i_vbv_max_bitrate > 0) == (param_.rc.i_vbv_max_bitrate > 0) &&
                           p.i_fps_num == param_.i_fps_num && p.i_fps_den == param_.i_fps_den;
    if (same_kind && x264_encoder_reconfig(enc_.get(), &p) == 0) {
      param_ = p;
      return true;
    }
    if (!open(error)) return false;
    rebuilt_ = true;
    return true;
  }

  bool is_key_type(uint32_t t) const override {
    return t == KELM_FRAME_TYPE_H264_IDR || t == KELM_FRAME_TYPE_H264_I;
  }

 private:
  void set_rate_control(x264_param_t &p) const {
    uint32_t num, den;
    framerate_fraction(cfg_.framerate, num, den);
    p.i_fps_num = num;
    p.i_fps_den = den;
    p.i_timebase_num = den;
    p.i_timebase_den = num;
    const RateControl rc = plan_rate_control(cfg_, 10, 51);
    p.rc.i_vbv_max_bitrate = 0;
    p.rc.i_vbv_buffer_size = 0;
    p.rc.i_bitrate = 0;
    if (rc.mode == RateControl::kAverage) {
      /* Average with a loose cap, so that a new target shows within a second. */
      p.rc.i_rc_method = X264_RC_ABR;
      p.rc.i_bitrate = int(rc.kbps);
      p.rc.i_vbv_max_bitrate = int(2 * rc.kbps);
      p.rc.i_vbv_buffer_size = int(rc.kbps);
    } else {
      p.rc.i_rc_method = X264_RC_CRF;
      p.rc.f_rf_constant = float(rc.quality);
      if (rc.mode == RateControl::kCapped) {
        p.rc.i_vbv_max_bitrate = int(rc.kbps);
        p.rc.i_vbv_buffer_size = int(rc.kbps); /* one second */
      }
    }
  }

  X264Handle enc_;
  x264_param_t param_{};
  int64_t pts_ = 0;
};

} /* namespace */

std::unique_ptr<Encoder> make_x264_encoder(const PictureConfig &cfg, std::string &error) {
  return open_encoder<X264Encoder>(cfg, error);
}

} /* namespace kelmsim::detail */
