/* AV1 with libaom in real-time mode (speed 10, two threads, two tile
 * columns, no lag): one picture in, one temporal unit out.
 *
 * The symbol, mode and motion-vector cost tables are not re-estimated while
 * coding: that is a fifth of the CPU time at 1080p (about 28 ms a frame with
 * them, 22 ms without, see bench/bench_encoders.cpp), and on the simulated
 * scene the frames come out no larger.  Layered streams keep them (below).
 *
 * libaom rather than SVT-AV1: on two cores SVT-AV1's fastest preset codes
 * 1080p faster, but it holds pictures back in its pipeline even in low-delay
 * mode, whereas libaom with lag 0 returns each picture's unit from the call
 * that took the picture, and still keeps 1080p30 in real time.
 *
 * Layers are real spatial layers: with `layers` on, every picture is coded
 * twice in one temporal unit, first at half size (spatial layer 0, which
 * carries the temporal delimiter and, in key units, the sequence header),
 * then at full size (layer 1).  Each layer's frame is one EncodedFrame; only
 * the last completes the unit.  Concatenated they form an ordinary temporal
 * unit; decoders show the full-size layer.
 *
 * Each layer predicts only from its own previous picture, and the full-size
 * layer of a key unit is an intra-only frame: no layer refers to the other
 * layer's picture of the same unit.  libaom 3.6 codes blocks that refer to
 * such a picture with a fixed motion vector, without the check its motion
 * search makes that a new vector differs from its prediction; above 640x480
 * that vector is half a pixel up and left, and a few hundred frames into a
 * stream it meets a prediction equal to it: the encoder then writes a "new"
 * vector of zero difference, which its assertion (av1_encode_mv,
 * `j != MV_JOINT_ZERO`) stops the process on. */
#include <aom/aom_encoder.h>
#include <aom/aomcx.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "encoder.h"
#include "kelm.h"

namespace kelmsim::detail {

namespace {

constexpr int kSpeed = 10;
constexpr int kThreads = 2;
constexpr int kTimebase = 90000; /* pts unit: frame-rate changes keep it */
constexpr int kLayers = 2;
/* Values of the *_COST_UPD_FREQ controls: once per superblock row, never. */
constexpr int kCostUpdatePerRow = 1;
constexpr int kCostUpdateOff = 3;

struct AomContext {
  aom_codec_ctx_t ctx{};
  bool live = false;
  ~AomContext() {
    if (live) aom_codec_destroy(&ctx);
  }
};

class Av1Encoder : public Encoder {
 public:
  explicit Av1Encoder(const PictureConfig &cfg) : cfg_(cfg), clock_(cfg.gop_length) {}

  bool open(std::string &error) {
    aom_codec_iface_t *iface = aom_codec_av1_cx();
    aom_codec_enc_cfg_t c;
    if (aom_codec_enc_config_default(iface, &c, AOM_USAGE_REALTIME) != AOM_CODEC_OK) {
      error = "aom: no default configuration";
      return false;
    }
    c.g_w = unsigned(cfg_.width);
    c.g_h = unsigned(cfg_.height);
    c.g_threads = kThreads;
    c.g_lag_in_frames = 0;
    c.g_timebase = {1, kTimebase};
    c.g_error_resilient = 0;
    c.kf_mode = AOM_KF_DISABLED; /* key frames only when asked for */
    c.monochrome = cfg_.monochrome ? 1 : 0;
    c.g_pass = AOM_RC_ONE_PASS;
    set_rate_control(c);
    auto ctx = std::make_unique<AomContext>();
    if (aom_codec_enc_init(&ctx->ctx, iface, &c, 0) != AOM_CODEC_OK) {
      error = std::string("aom: ") + aom_codec_error(&ctx->ctx);
      return false;
    }
    ctx->live = true;
    aom_codec_control(&ctx->ctx, AOME_SET_CPUUSED, kSpeed);
    aom_codec_control(&ctx->ctx, AV1E_SET_ROW_MT, 1);
    aom_codec_control(&ctx->ctx, AV1E_SET_TILE_COLUMNS, tile_columns_log2());
    aom_codec_control(&ctx->ctx, AV1E_SET_AQ_MODE, 0);
    aom_codec_control(&ctx->ctx, AOME_SET_CQ_LEVEL, quality());
    if (!cfg_.layers) {
      /* With spatial layers and no cost updates, av1dec shows fewer
       * pictures than it was given temporal units (libaom 3.6): layered
       * streams keep the updates.  The mode and motion-vector costs are
       * re-estimated once per superblock row: with stale motion-vector
       * costs libaom 3.6 codes a new motion vector equal to its prediction,
       * which no decoder reads ("Failed to decode tile data", some twenty
       * frames into a GOP of 30 or more) and which a libaom built with
       * assertions aborts on (av1_encode_mv). */
      aom_codec_control(&ctx->ctx, AV1E_SET_COEFF_COST_UPD_FREQ, kCostUpdateOff);
      aom_codec_control(&ctx->ctx, AV1E_SET_MODE_COST_UPD_FREQ, kCostUpdatePerRow);
      aom_codec_control(&ctx->ctx, AV1E_SET_MV_COST_UPD_FREQ, kCostUpdatePerRow);
    }
    const ColourDescription colour = colour_description(cfg_);
    aom_codec_control(&ctx->ctx, AV1E_SET_COLOR_PRIMARIES, colour.primaries);
    aom_codec_control(&ctx->ctx, AV1E_SET_TRANSFER_CHARACTERISTICS, colour.transfer);
    aom_codec_control(&ctx->ctx, AV1E_SET_MATRIX_COEFFICIENTS, colour.matrix);
    aom_codec_control(&ctx->ctx, AV1E_SET_COLOR_RANGE, AOM_CR_STUDIO_RANGE);
    if (cfg_.layers) {
      aom_svc_params_t svc{};
      svc.number_spatial_layers = kLayers;
      svc.number_temporal_layers = 1;
      svc.scaling_factor_num[0] = 1;
      svc.scaling_factor_den[0] = 2;
      svc.scaling_factor_num[1] = 1;
      svc.scaling_factor_den[1] = 1;
      svc.framerate_factor[0] = 1;
      for (int l = 0; l < kLayers; ++l) {
        svc.min_quantizers[l] = int(c.rc_min_quantizer);
        svc.max_quantizers[l] = int(c.rc_max_quantizer);
      }
      /* A quarter of the bits for the half-size layer. */
      svc.layer_target_bitrate[0] = std::max(1, int(c.rc_target_bitrate) / 4);
      svc.layer_target_bitrate[1] =
          std::max(1, int(c.rc_target_bitrate) - svc.layer_target_bitrate[0]);
      if (aom_codec_control(&ctx->ctx, AV1E_SET_SVC_PARAMS, &svc) != AOM_CODEC_OK) {
        error = std::string("aom: layers refused: ") + aom_codec_error(&ctx->ctx);
        return false;
      }
    }
    ctx_ = std::move(ctx);
    enc_cfg_ = c;
    return true;
  }

  bool encode(const Picture &pic, bool force_key, std::vector<EncodedFrame> &out,
              std::string &error) override {
    if (pic.gray || pic.width != cfg_.width || pic.height != cfg_.height) {
      error = "aom: picture is not NV12 of the stream's size";
      return false;
    }
    const bool key = clock_.next(force_key || std::exchange(rebuilt_, false));
    aom_image_t img;
    if (!aom_img_wrap(&img, AOM_IMG_FMT_NV12, unsigned(pic.width), unsigned(pic.height), 1,
                      const_cast<uint8_t *>(pic.data.data()))) {
      error = "aom: cannot wrap the picture";
      return false;
    }
    const aom_codec_pts_t duration = aom_codec_pts_t(std::lround(kTimebase / framerate()));
    const int layers = cfg_.layers ? kLayers : 1;
    const size_t first = out.size();
    for (int layer = 0; layer < layers; ++layer) {
      if (cfg_.layers && !set_layer(layer, key, error)) {
        out.resize(first);
        return false;
      }
      const aom_enc_frame_flags_t flags = key && layer == 0 ? AOM_EFLAG_FORCE_KF : 0;
      if (aom_codec_encode(&ctx_->ctx, &img, pts_, duration, flags) != AOM_CODEC_OK) {
        error = std::string("aom: ") + aom_codec_error(&ctx_->ctx) + ": " +
                (aom_codec_error_detail(&ctx_->ctx) ? aom_codec_error_detail(&ctx_->ctx) : "");
        out.resize(first);
        return false;
      }
      aom_codec_iter_t iter = nullptr;
      while (const aom_codec_cx_pkt_t *pkt = aom_codec_get_cx_data(&ctx_->ctx, &iter)) {
        if (pkt->kind != AOM_CODEC_CX_FRAME_PKT) continue;
        const auto *data = static_cast<const uint8_t *>(pkt->data.frame.buf);
        EncodedFrame f;
        f.frame_type = (pkt->data.frame.flags & AOM_FRAME_IS_KEY) ? KELM_FRAME_TYPE_AV1_KEY
                                                                  : KELM_FRAME_TYPE_AV1_INTER;
        f.complete = false;
        f.chunks.emplace_back(data, data + pkt->data.frame.sz);
        out.push_back(std::move(f));
      }
    }
    pts_ += duration;
    if (out.size() == first) {
      error = "aom: encoder gave no output for a picture";
      return false;
    }
    out.back().complete = true;
    return true;
  }

  bool reconfigure(const PictureConfig &cfg, std::string &error) override {
    take_running_settings(cfg_, cfg);
    clock_.set_gop_length(cfg.gop_length);
    aom_codec_enc_cfg_t c = enc_cfg_;
    set_rate_control(c);
    /* The frame rate only changes the frame durations given with each
     * picture; the rate control is set anew on the running encoder.  A
     * lower bit rate needs a new encoder: the running one first spends the
     * bits its rate buffer saved up under the old, higher target. */
    const bool lower = c.rc_target_bitrate < enc_cfg_.rc_target_bitrate;
    if (!cfg_.layers && !lower && aom_codec_enc_config_set(&ctx_->ctx, &c) == AOM_CODEC_OK &&
        aom_codec_control(&ctx_->ctx, AOME_SET_CQ_LEVEL, quality()) == AOM_CODEC_OK) {
      enc_cfg_ = c;
      return true;
    }
    if (!open(error)) return false;
    rebuilt_ = true;
    return true;
  }

 private:
  /* Layer `layer` next, referring to its own previous picture in slot
   * `layer` (none in a key unit: intra-only) and replacing it. */
  bool set_layer(int layer, bool key, std::string &error) {
    aom_svc_layer_id_t id{layer, 0};
    aom_svc_ref_frame_config_t refs{};
    for (int &slot : refs.ref_idx) slot = layer;
    refs.reference[0] = key ? 0 : 1; /* LAST; a key unit's layer 0 is a key frame */
    refs.refresh[layer] = 1;
    if (aom_codec_control(&ctx_->ctx, AV1E_SET_SVC_LAYER_ID, &id) != AOM_CODEC_OK ||
        aom_codec_control(&ctx_->ctx, AV1E_SET_SVC_REF_FRAME_CONFIG, &refs) != AOM_CODEC_OK) {
      error = std::string("aom: layer refused: ") + aom_codec_error(&ctx_->ctx);
      return false;
    }
    return true;
  }

  /* Two tile columns, or one where the half-size layer is a single
   * superblock (64 pixels) wide: with layers of different numbers of tile
   * columns libaom 3.6 corrupts its heap (widths 66 to 128). */
  int tile_columns_log2() const { return cfg_.layers && cfg_.width / kLayers <= 64 ? 0 : 1; }

  double framerate() const { return cfg_.framerate > 0 ? cfg_.framerate : 30.0; }
  int quality() const { return plan_rate_control(cfg_, 10, 63).quality; }

  void set_rate_control(aom_codec_enc_cfg_t &c) const {
    const RateControl rc = plan_rate_control(cfg_, 10, 63);
    c.rc_min_quantizer = 0;
    c.rc_max_quantizer = 63;
    switch (rc.mode) {
      case RateControl::kQuality:
        c.rc_end_usage = AOM_Q;
        c.rc_target_bitrate = 8000; /* only splits bits between layers */
        break;
      case RateControl::kCapped:
        /* Constant bit rate at the cap, never finer than compression asks. */
        c.rc_end_usage = AOM_CBR;
        c.rc_target_bitrate = rc.kbps;
        c.rc_min_quantizer = unsigned(rc.quality);
        break;
      case RateControl::kAverage:
        c.rc_end_usage = AOM_VBR;
        c.rc_target_bitrate = rc.kbps;
        break;
    }
  }

  PictureConfig cfg_;
  KeyFrameClock clock_;
  std::unique_ptr<AomContext> ctx_;
  aom_codec_enc_cfg_t enc_cfg_{};
  aom_codec_pts_t pts_ = 0;
  bool rebuilt_ = false;
};

} /* namespace */

std::unique_ptr<Encoder> make_av1_encoder(const PictureConfig &cfg, std::string &error) {
  return open_encoder<Av1Encoder>(cfg, error);
}

} /* namespace kelmsim::detail */
