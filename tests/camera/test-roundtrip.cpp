/* Coded frames decode with the system's decoders into pictures of the
 * configured size whose frame numbers run on without a gap, in every
 * orientation. */
#include <gtest/gtest.h>

#include "camera-test.h"
#include "kelm.h"

namespace {

using kelmsim::PictureConfig;

// One row drives one stream: format, size, rotation, mirror and layers go into the PictureConfig,
// and the same width and height must come back from the decoder. The size is the one after
// rotation, which is why the rows with 90 or 270 say 480x640.
struct RoundTripCase {
  const char *name;
  uint32_t format;
  int width, height; /* delivered */
  uint32_t rotation;
  bool mirror;
  bool layers;
  const char *corners; /* top-right, bottom-left, bottom-right (see test-scene) */
};

class DecodeRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(DecodeRoundTrip, NumbersRunInOrderAtTheConfiguredSize) {
  const RoundTripCase &c = GetParam();
  PictureConfig cfg = camtest::config(c.format, c.width, c.height);
  cfg.rotation = c.rotation;
  cfg.mirror = c.mirror;
  cfg.layers = c.layers;
  // Twelve pictures do not fit into one GOP of 5, so the numbers have to run on across GOP
  // boundaries as well as inside a GOP.
  cfg.gop_length = 5;
  constexpr int kPictures = 12;
  const auto units = camtest::encode_units(cfg, kPictures, {7});
  // The steps below pair one coded unit with one picture, so any other count ends the test before
  // decoding.
  ASSERT_EQ(units.size(), size_t(kPictures));
  std::vector<std::vector<uint8_t>> coded;
  for (const auto &unit : units) coded.push_back(camtest::concat(unit));

  std::vector<camtest::DecodedPicture> pictures;
  std::string error;
  ASSERT_TRUE(camtest::decode(c.format, coded, pictures, error)) << error;
  ASSERT_EQ(pictures.size(), size_t(kPictures));
  // The index is the expected frame number: a repeated or swapped picture shows up as a mismatch
  // even though the count above was right.
  for (size_t i = 0; i < pictures.size(); ++i) {
    const auto &p = pictures[i];
    // The size checks are fatal because the reads below walk the luma with these dimensions, and
    // their results would mean nothing at another size.
    ASSERT_EQ(p.width, c.width) << "picture " << i;
    ASSERT_EQ(p.height, c.height) << "picture " << i;
    // The last argument is the row stride, equal to the width as the luma rows are packed. An
    // unreadable code gives -1, which matches no index.
    EXPECT_EQ(kelmsim::scene_read_number(p.luma.data(), p.width, p.height, p.width), int64_t(i));
    // Corner 0, the top left, is left out because the frame-number code covers it. The three
    // characters are in the order of the corners field.
    const std::string corners{camtest::corner_class(p, 1), camtest::corner_class(p, 2),
                              camtest::corner_class(p, 3)};
    EXPECT_EQ(corners, c.corners) << "picture " << i;
  }
}

// W is the white marker, B the black one and - neither. Turned by 90, the sensor's top-left white
// lands top right and its top-right black lands bottom right, hence "W-B"; mirrored without a
// turn, white lands top right and black hides under the code, hence "W--".
INSTANTIATE_TEST_SUITE_P(
    Codecs, DecodeRoundTrip,
    ::testing::Values(
        RoundTripCase{"h264", KELM_FORMAT_H264, 640, 480, 0, false, false, "B--"},
        RoundTripCase{"h264_rot90", KELM_FORMAT_H264, 480, 640, 90, false, false, "W-B"},
        RoundTripCase{"h264_mirror", KELM_FORMAT_H264, 640, 480, 0, true, false, "W--"},
        RoundTripCase{"h264_720p", KELM_FORMAT_H264, 1280, 720, 0, false, false, "B--"},
        RoundTripCase{"h265", KELM_FORMAT_H265, 640, 480, 0, false, false, "B--"},
        RoundTripCase{"h265_rot90", KELM_FORMAT_H265, 480, 640, 90, false, false, "W-B"},
        RoundTripCase{"h265_mirror", KELM_FORMAT_H265, 640, 480, 0, true, false, "W--"},
        RoundTripCase{"av1", KELM_FORMAT_AV1, 640, 480, 0, false, false, "B--"},
        RoundTripCase{"av1_rot90", KELM_FORMAT_AV1, 480, 640, 90, false, false, "W-B"},
        RoundTripCase{"av1_mirror", KELM_FORMAT_AV1, 640, 480, 0, true, false, "W--"},
        RoundTripCase{"av1_layers", KELM_FORMAT_AV1, 640, 480, 0, false, true, "B--"},
        RoundTripCase{"av1_layers_narrow", KELM_FORMAT_AV1, 128, 96, 0, false, true, "B--"},
        RoundTripCase{"jpeg", KELM_FORMAT_JPEG, 640, 480, 0, false, false, "B--"},
        RoundTripCase{"jpeg_rot90", KELM_FORMAT_JPEG, 480, 640, 90, false, false, "W-B"},
        RoundTripCase{"jpeg_mirror_rot270", KELM_FORMAT_JPEG, 480, 640, 270, true, false, "B-W"}),
    [](const auto &info) { return std::string(info.param.name); });

/* A stream several long GOPs long: every picture decodes, in order.
 * (libaom 3.6 with none of its cost tables re-estimated wrote inter frames
 * that no decoder reads, from some 40 frames into a GOP of 60.) */
TEST(LongRun, EveryAv1PictureOfLongGopsDecodes) {
  constexpr int kPictures = 200;
  PictureConfig cfg = camtest::config(KELM_FORMAT_AV1, 640, 480);
  // 200 pictures in GOPs of 60 make three whole GOPs and 20 pictures of a fourth, well past the 40
  // frames named above.
  cfg.gop_length = 60;
  std::vector<std::vector<uint8_t>> coded;
  for (const auto &unit : camtest::encode_units(cfg, kPictures))
    coded.push_back(camtest::concat(unit));
  ASSERT_EQ(coded.size(), size_t(kPictures));
  std::vector<camtest::DecodedPicture> pictures;
  std::string error;
  // Not fatal, so that after a decoding error the count and the ordered run below still tell how
  // far the stream was good.
  EXPECT_TRUE(camtest::decode(KELM_FORMAT_AV1, coded, pictures, error)) << error;
  EXPECT_EQ(pictures.size(), size_t(kPictures));
  // Counts the leading pictures whose number equals their index and stops at the first that
  // differs: if picture 100 is wrong, in_order stays 100. The bound is tested first, so an empty
  // list is never indexed.
  size_t in_order = 0;
  while (in_order < pictures.size() &&
         kelmsim::scene_read_number(pictures[in_order].luma.data(), pictures[in_order].width,
                                    pictures[in_order].height,
                                    pictures[in_order].width) == int64_t(in_order))
    ++in_order;
  EXPECT_EQ(in_order, pictures.size()) << "pictures in order up to " << in_order;
}

} /* namespace */

namespace {

/* The coded streams say which colours they carry, so that decoders and
 * converters need not guess: BT.709 from 720 lines up, BT.601 below. */
struct ColourCase {
  const char *name;
  uint32_t format;
  int width, height;
  const char *colorimetry; /* found by the parser, and on the decoded pictures */
};

// GoogleTest finds this overload through the type's namespace and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const ColourCase &c, std::ostream *os) { *os << c.name; }

class ColourDescription : public ::testing::TestWithParam<ColourCase> {};

TEST_P(ColourDescription, ReachesTheDecoder) {
  const ColourCase &c = GetParam();
  const auto units = camtest::encode_units(camtest::config(c.format, c.width, c.height), 2);
  std::vector<std::vector<uint8_t>> coded;
  for (const auto &unit : units) coded.push_back(camtest::concat(unit));
  std::vector<camtest::DecodedPicture> pictures;
  std::string error, parsed;
  // The extra argument receives the colorimetry the parser found, so the coded stream and the
  // decoded pictures are checked separately.
  ASSERT_TRUE(camtest::decode(c.format, coded, pictures, error, &parsed)) << error;
  EXPECT_EQ(parsed, c.colorimetry);
  // Without this count a missing picture would go unnoticed, as the loop only looks at those that
  // arrived.
  ASSERT_EQ(pictures.size(), coded.size());
  for (const auto &p : pictures) EXPECT_EQ(p.colorimetry, c.colorimetry);
}

// The number of lines decides, not the width: 480 lines give bt601, 720 are just enough for bt709,
// and the portrait 720x1280 counts as 1280 lines.
INSTANTIATE_TEST_SUITE_P(
    Codecs, ColourDescription,
    ::testing::Values(ColourCase{"h264_sd", KELM_FORMAT_H264, 640, 480, "bt601"},
                      ColourCase{"h264_hd", KELM_FORMAT_H264, 1280, 720, "bt709"},
                      ColourCase{"h265_sd", KELM_FORMAT_H265, 640, 480, "bt601"},
                      ColourCase{"h265_hd", KELM_FORMAT_H265, 1280, 720, "bt709"},
                      ColourCase{"h265_portrait", KELM_FORMAT_H265, 720, 1280, "bt709"},
                      ColourCase{"av1_sd", KELM_FORMAT_AV1, 640, 480, "bt601"},
                      ColourCase{"av1_hd", KELM_FORMAT_AV1, 1280, 720, "bt709"}),
    [](const auto &info) { return std::string(info.param.name); });

} /* namespace */
