/* Rate control acts on the frame sizes: more bits asked for, larger frames
 * on average; a running encoder follows a new setting.  Sizes are compared,
 * never timed. */
#include <gtest/gtest.h>

#include "camera-test.h"
#include "kelm.h"

namespace {

using kelmsim::PictureConfig;

// Two GOPs of the 10 pictures set in base, so a mean covers key frames as well as the smaller
// share-out of inter frames between them.
constexpr int kPictures = 20;

double mean_size(const std::vector<camtest::EncodedFrame> &frames) {
  double total = 0;
  for (const auto &f : frames) total += double(camtest::coded_size(f));
  // An empty list gives 0 rather than 0 / 0, and two empty runs then fail the strict comparison,
  // as 0 is not greater than 0.
  return frames.empty() ? 0 : total / double(frames.size());
}

PictureConfig base(uint32_t format, uint32_t rc_mode) {
  PictureConfig cfg = camtest::config(format, 640, 480);
  cfg.gop_length = 10;
  cfg.rc_mode = rc_mode;
  return cfg;
}

// The rows fill this by position, so the field order must match the table below.
struct RcCase {
  const char *name;
  uint32_t format;
  // 1, 2 and 3 are vbr, mbr and abr in the table's row names.
  uint32_t rc_mode;
  /* (compression, bitrate) of the generous and the frugal setting */
  uint32_t rich_compression, rich_bitrate;
  uint32_t poor_compression, poor_bitrate;
};

class RateControl : public ::testing::TestWithParam<RcCase> {};

TEST_P(RateControl, MoreBitsGiveLargerFrames) {
  const RcCase &c = GetParam();
  // poor starts as a copy of rich, so the runs code the same 20 pictures and differ only in
  // compression and bit rate.
  PictureConfig rich = base(c.format, c.rc_mode), poor = rich;
  rich.compression = c.rich_compression;
  rich.bitrate = c.rich_bitrate;
  poor.compression = c.poor_compression;
  poor.bitrate = c.poor_bitrate;
  const double a = mean_size(camtest::encode_run(rich, kPictures));
  const double b = mean_size(camtest::encode_run(poor, kPictures));
  // The rich mean must be more than half as large again: against a poor mean of 4000 B/frame, 6000
  // still fails and 6001 passes.
  EXPECT_GT(a, 1.5 * b) << "rich " << a << " B/frame, poor " << b << " B/frame";
}

/* The same change made on a running encoder: the frames after it shrink. */
TEST_P(RateControl, ReconfigureTakesEffectWhileRunning) {
  const RcCase &c = GetParam();
  PictureConfig cfg = base(c.format, c.rc_mode);
  cfg.compression = c.rich_compression;
  cfg.bitrate = c.rich_bitrate;
  std::string error;
  auto enc = kelmsim::make_encoder(cfg, error);
  ASSERT_TRUE(enc) << error;
  kelmsim::Picture pic;
  std::vector<camtest::EncodedFrame> before, after;
  for (int i = 0; i < 2 * kPictures; ++i) {
    // The new setting is in place before picture 20 is coded. Pictures 0 to 19 go to before and 20
    // to 39 to after, with no settling time left out of the mean.
    if (i == kPictures) {
      cfg.compression = c.poor_compression;
      cfg.bitrate = c.poor_bitrate;
      ASSERT_TRUE(enc->reconfigure(cfg, error)) << error;
    }
    kelmsim::scene_render(cfg, uint64_t(i), pic);
    std::vector<camtest::EncodedFrame> out;
    ASSERT_TRUE(enc->encode(pic, false, out, error)) << error;
    for (auto &f : out) (i < kPictures ? before : after).push_back(std::move(f));
  }
  const double a = mean_size(before), b = mean_size(after);
  EXPECT_GT(a, 1.5 * b) << "before " << a << " B/frame, after " << b << " B/frame";
}

// The vbr and JPEG rows leave the bit rate at 0 and move compression from 10 to 80; the mbr and
// abr rows hold compression and lower the bit rate, so a row shows the effect of one setting.
INSTANTIATE_TEST_SUITE_P(
    Modes, RateControl,
    ::testing::Values(RcCase{"h264_vbr", KELM_FORMAT_H264, 1, 10, 0, 80, 0},
                      RcCase{"h264_mbr", KELM_FORMAT_H264, 2, 10, 8000000, 10, 200000},
                      RcCase{"h264_abr", KELM_FORMAT_H264, 3, 30, 4000000, 30, 300000},
                      RcCase{"h265_vbr", KELM_FORMAT_H265, 1, 10, 0, 80, 0},
                      RcCase{"h265_mbr", KELM_FORMAT_H265, 2, 10, 8000000, 10, 200000},
                      RcCase{"h265_abr", KELM_FORMAT_H265, 3, 30, 4000000, 30, 300000},
                      RcCase{"av1_vbr", KELM_FORMAT_AV1, 1, 10, 0, 80, 0},
                      RcCase{"av1_mbr", KELM_FORMAT_AV1, 2, 0, 8000000, 0, 50000},
                      RcCase{"av1_abr", KELM_FORMAT_AV1, 3, 30, 4000000, 30, 50000},
                      RcCase{"jpeg", KELM_FORMAT_JPEG, 1, 10, 0, 80, 0}),
    [](const auto &info) { return std::string(info.param.name); });

/* Without a bit rate, mbr and abr code by compression exactly like vbr. */
struct FallbackCase {
  const char *name;
  uint32_t format, rc_mode;
};
class RateControlFallback : public ::testing::TestWithParam<FallbackCase> {};

TEST_P(RateControlFallback, WithoutBitrateCodesLikeVbr) {
  PictureConfig fallback = base(GetParam().format, GetParam().rc_mode),
                vbr = base(GetParam().format, 1);
  // A bit rate of 0 stands for none, which leaves compression as the control; it is 60 on both
  // sides.
  fallback.bitrate = vbr.bitrate = 0;
  fallback.compression = vbr.compression = 60;
  // Compares the bytes and not just the sizes, so two encoders must give the same output for the
  // same input. encode_run reports coding errors itself, so two empty runs do not pass unnoticed.
  EXPECT_EQ(camtest::concat(camtest::encode_run(fallback, 6)),
            camtest::concat(camtest::encode_run(vbr, 6)));
}

INSTANTIATE_TEST_SUITE_P(Modes, RateControlFallback,
                         ::testing::Values(FallbackCase{"h264_mbr", KELM_FORMAT_H264, 2},
                                           FallbackCase{"h265_abr", KELM_FORMAT_H265, 3},
                                           FallbackCase{"av1_mbr", KELM_FORMAT_AV1, 2},
                                           FallbackCase{"av1_abr", KELM_FORMAT_AV1, 3}),
                         [](const auto &info) { return std::string(info.param.name); });

} /* namespace */
