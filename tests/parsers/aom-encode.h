/* Encodes one flat 64x64 key frame with libaom and returns its temporal unit
 * (temporal delimiter, sequence header, frame).  Used by the cross-checks and
 * by tools/gen-av1-fixtures.cpp. */
#pragma once

#include <aom/aom_encoder.h>
#include <aom/aomcx.h>

#include <cstring>
#include <vector>

struct AomConfig {
  const char *name;
  unsigned profile;
  unsigned bit_depth;
  aom_img_fmt_t format;
};

constexpr AomConfig kAomConfigs[] = {
    {"Profile0_8bit", 0, 8, AOM_IMG_FMT_I420},
    {"Profile0_10bit", 0, 10, AOM_IMG_FMT_I42016},
    {"Profile1_8bit", 1, 8, AOM_IMG_FMT_I444},
    {"Profile2_12bit", 2, 12, AOM_IMG_FMT_I42016},
};

/* Empty on failure. */
inline std::vector<unsigned char> aom_encode_key_frame(const AomConfig &c) {
  aom_codec_iface_t *iface = aom_codec_av1_cx();
  aom_codec_enc_cfg_t cfg;
  if (aom_codec_enc_config_default(iface, &cfg, AOM_USAGE_REALTIME)) return {};
  cfg.g_w = 64;
  cfg.g_h = 64;
  cfg.g_profile = c.profile;
  cfg.g_bit_depth = aom_bit_depth_t(c.bit_depth);
  cfg.g_input_bit_depth = c.bit_depth;
  cfg.g_timebase = {1, 30};
  /* With no lag the encoder holds no frames back for lookahead, so the single encode call below
     can deliver its packet without a flush call. */
  cfg.g_lag_in_frames = 0;
  cfg.g_threads = 1;
  aom_codec_ctx_t codec;
  /* The 10- and 12-bit configurations hand over 16-bit planes, which the encoder takes only when
     it is initialised with the high-bit-depth flag. */
  if (aom_codec_enc_init(&codec, iface, &cfg, c.bit_depth > 8 ? AOM_CODEC_USE_HIGHBITDEPTH : 0))
    return {};
  aom_codec_control(&codec, AOME_SET_CPUUSED, 10);

  aom_image_t img;
  aom_img_alloc(&img, c.format, 64, 64, 16);
  /* Row sizes below are in bytes: an I42016 chroma row has 64 >> 1 = 32 samples of two bytes each,
     so 64 bytes. Rows are filled one by one because the stride may be wider than the row. */
  const int bytes = (c.format & AOM_IMG_FMT_HIGHBITDEPTH) ? 2 : 1;
  for (int plane = 0; plane < 3; ++plane) {
    const int w = plane ? (64 >> img.x_chroma_shift) : 64;
    const int h = plane ? (64 >> img.y_chroma_shift) : 64;
    for (int y = 0; y < h; ++y)
      std::memset(img.planes[plane] + y * img.stride[plane], 0x40, size_t(w * bytes));
  }
  std::vector<unsigned char> out;
  if (aom_codec_encode(&codec, &img, 0, 1, 0) == AOM_CODEC_OK) {
    aom_codec_iter_t iter = nullptr;
    while (const aom_codec_cx_pkt_t *pkt = aom_codec_get_cx_data(&codec, &iter)) {
      /* The first frame packet is kept and the rest are only drained. When encoding fails, out
         stays empty, and the image and codec are released all the same. */
      if (pkt->kind == AOM_CODEC_CX_FRAME_PKT && out.empty()) {
        const auto *p = static_cast<const unsigned char *>(pkt->data.frame.buf);
        out.assign(p, p + pkt->data.frame.sz);
      }
    }
  }
  aom_img_free(&img);
  aom_codec_destroy(&codec);
  return out;
}
