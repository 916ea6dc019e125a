/* The scene: the frame-number code reads back at every size and refuses
 * misoriented pictures; markers, chroma and crop follow the geometry. */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "camera-test.h"
#include "kelm.h"

namespace {

using camtest::corner_class;
using camtest::DecodedPicture;
using kelmsim::Picture;
using kelmsim::PictureConfig;

// Wraps the luma plane of a rendered picture as a DecodedPicture, so that corner_class and
// patch_mean work on it without any coding. It copies the first width * height bytes, which relies
// on packed rows with the luma first; what follows, if anything, is chroma and is dropped.
DecodedPicture luma_of(const Picture &pic) {
  DecodedPicture d;
  d.width = pic.width;
  d.height = pic.height;
  d.luma.assign(pic.data.begin(), pic.data.begin() + size_t(pic.width) * pic.height);
  return d;
}

PictureConfig raw_config(int w, int h) { return camtest::config(KELM_FORMAT_YUV, w, h); }

struct CodeCase {
  const char *name;
  int width, height;
  // May be wider than the 24 bits the code holds; expected is then the number modulo 2^24. It is
  // signed because -1 stands for no readable number.
  uint64_t frame;
  int64_t expected;
};

class SceneCode : public ::testing::TestWithParam<CodeCase> {};

TEST_P(SceneCode, ReadsBackTheFrameNumber) {
  const CodeCase &c = GetParam();
  Picture pic;
  kelmsim::scene_render(raw_config(c.width, c.height), c.frame, pic);
  EXPECT_EQ(kelmsim::scene_read_number(pic.data.data(), c.width, c.height, c.width), c.expected);
}

// 0xffffff is the largest number that fits, and 2^24 + 5 comes back as 5. A 96x64 picture has to
// give -1 rather than some wrong number.
INSTANTIATE_TEST_SUITE_P(Sizes, SceneCode,
                         ::testing::Values(CodeCase{"qqvga_first", 160, 120, 0, 0},
                                           CodeCase{"vga", 640, 480, 12345, 12345},
                                           CodeCase{"vga_portrait", 480, 640, 77, 77},
                                           CodeCase{"hd", 1280, 720, 0xabcdef, 0xabcdef},
                                           CodeCase{"full_hd_last", 1920, 1080, 0xffffff, 0xffffff},
                                           CodeCase{"wraps_at_24_bits", 640, 480, (1ull << 24) + 5,
                                                    5},
                                           CodeCase{"too_small_for_code", 96, 64, 3, -1}),
                         [](const auto &info) { return std::string(info.param.name); });

/* A picture turned or flipped after the code was drawn must not read as a
 * valid number. */
struct DamageCase {
  const char *name;
  // Changes the luma in place. As a plain function pointer it accepts only lambdas without
  // captures, so the size comes in as arguments.
  void (*damage)(std::vector<uint8_t> &luma, int w, int h);
};

class SceneCodeDamage : public ::testing::TestWithParam<DamageCase> {};

TEST_P(SceneCodeDamage, IsRejected) {
  constexpr int w = 640, h = 480;
  Picture pic;
  kelmsim::scene_render(raw_config(w, h), 0x5a5a5a, pic);
  std::vector<uint8_t> luma(pic.data.begin(), pic.data.begin() + w * h);
  // Proves that the untouched picture reads correctly, so that the -1 below can only come from the
  // damage.
  ASSERT_EQ(kelmsim::scene_read_number(luma.data(), w, h, w), 0x5a5a5a);
  GetParam().damage(luma, w, h);
  EXPECT_EQ(kelmsim::scene_read_number(luma.data(), w, h, w), -1);
}

// The flipped cell is the subtle case: 251 - v turns 16 into 235 and 235 into 16, so one bright or
// dark cell changes sides while the rest of the code stays intact. The reader must refuse that
// too, instead of returning a neighbouring number.
INSTANTIATE_TEST_SUITE_P(
    Orientation, SceneCodeDamage,
    ::testing::Values(DamageCase{"mirrored",
                                 [](std::vector<uint8_t> &l, int w, int h) {
                                   for (int y = 0; y < h; ++y)
                                     std::reverse(l.begin() + y * w, l.begin() + (y + 1) * w);
                                 }},
                      DamageCase{"upside_down",
                                 [](std::vector<uint8_t> &l, int w, int h) {
                                   // Swaps row 0 with row 479, and so on to row 239 with row 240.
                                   // Running over the full height would swap the rows back again.
                                   for (int y = 0; y < h / 2; ++y)
                                     std::swap_ranges(l.begin() + y * w, l.begin() + (y + 1) * w,
                                                      l.begin() + (h - 1 - y) * w);
                                 }},
                      DamageCase{"one_data_cell_flipped",
                                 [](std::vector<uint8_t> &l, int w, int) {
                                   /* Cell (row 2, column 3) of 16 px cells. */
                                   for (int y = 32; y < 48; ++y)
                                     for (int x = 48; x < 64; ++x)
                                       l[y * w + x] = uint8_t(251 - l[y * w + x]);
                                 }},
                      DamageCase{"shifted_by_half_a_cell",
                                 [](std::vector<uint8_t> &l, int w, int h) {
                                   // Moves each row 8 px to the left, half of a 16 px cell, with
                                   // the first 8 px wrapping round to the right end.
                                   for (int y = 0; y < h; ++y)
                                     std::rotate(l.begin() + y * w, l.begin() + y * w + 8,
                                                 l.begin() + (y + 1) * w);
                                 }}),
    [](const auto &info) { return std::string(info.param.name); });

/* Where the sensor's white (top-left) and black (top-right) markers land.
 * The delivered top-left corner is covered by the code; the other three
 * corners tell all eight orientations apart. */
struct OrientationCase {
  const char *name;
  uint32_t rotation;
  bool mirror;
  const char *corners; /* top-right, bottom-left, bottom-right */
};

class SceneOrientation : public ::testing::TestWithParam<OrientationCase> {};

TEST_P(SceneOrientation, MarkersFollowRotationAndMirror) {
  const OrientationCase &c = GetParam();
  // The config takes the delivered size, so a quarter turn has to swap the sides.
  const bool quarter = c.rotation == 90 || c.rotation == 270;
  PictureConfig cfg = raw_config(quarter ? 480 : 640, quarter ? 640 : 480);
  cfg.rotation = c.rotation;
  cfg.mirror = c.mirror;
  Picture pic;
  kelmsim::scene_render(cfg, 7, pic);
  const DecodedPicture d = luma_of(pic);
  const std::string got{corner_class(d, 1), corner_class(d, 2), corner_class(d, 3)};
  EXPECT_EQ(got, c.corners);
  // The number reads back in each orientation: the code is drawn upright in the delivered picture
  // and does not turn with the scene.
  EXPECT_EQ(kelmsim::scene_read_number(pic.data.data(), pic.width, pic.height, pic.width), 7);
}

// The mirror acts after the rotation. At 270 white lands bottom left and black top left, under the
// code, giving "-W-"; flipping that left to right puts white bottom right and black top right,
// giving "B-W". Mirroring first would give "-B-" instead.
INSTANTIATE_TEST_SUITE_P(AllEight, SceneOrientation,
                         ::testing::Values(OrientationCase{"r0", 0, false, "B--"},
                                           OrientationCase{"r0_mirror", 0, true, "W--"},
                                           OrientationCase{"r90", 90, false, "W-B"},
                                           OrientationCase{"r90_mirror", 90, true, "-B-"},
                                           OrientationCase{"r180", 180, false, "-BW"},
                                           OrientationCase{"r180_mirror", 180, true, "-WB"},
                                           OrientationCase{"r270", 270, false, "-W-"},
                                           OrientationCase{"r270_mirror", 270, true, "B-W"}),
                         [](const auto &info) { return std::string(info.param.name); });

// Reads U (component 0) or V (1) at a luma position. The chroma follows the luma as interleaved
// pairs, one pair for 2x2 pixels, so a chroma row is as many bytes long as a luma row: in a
// 480x640 picture, (240, 638) is byte 319 * 480 + 240 of the chroma. Not for gray pictures, whose
// data ends with the luma.
uint8_t chroma_at(const Picture &pic, int x, int y, int component) {
  const uint8_t *uv = pic.data.data() + size_t(pic.width) * pic.height;
  return uv[size_t(y / 2) * pic.width + (x / 2) * 2 + component];
}

TEST(SceneChroma, TellsTheSensorPositionThroughRotation) {
  /* Rotation 90 clockwise: sensor x runs down the delivered picture, sensor
   * y runs right to left. */
  PictureConfig cfg = raw_config(480, 640);
  cfg.rotation = 90;
  Picture pic;
  kelmsim::scene_render(cfg, 0, pic);
  EXPECT_LT(chroma_at(pic, 240, 120, 0), chroma_at(pic, 240, 520, 0)); /* U grows downwards */
  EXPECT_GT(chroma_at(pic, 40, 320, 1), chroma_at(pic, 440, 320, 1));  /* V shrinks rightwards */
  // Two lines above the bottom edge is the far right of the sensor, where U is close to its top
  // value.
  EXPECT_NEAR(chroma_at(pic, 240, 638, 0), 240, 4);
}

TEST(SceneChroma, MonochromeAndGrayHaveNoColour) {
  PictureConfig cfg = raw_config(320, 240);
  cfg.monochrome = true;
  Picture pic;
  kelmsim::scene_render(cfg, 3, pic);
  // Monochrome keeps the full 4:2:0 size, 115200 bytes, and only neutralises the chroma. The check
  // is fatal because the iterators below start 76800 bytes in.
  ASSERT_EQ(pic.data.size(), size_t(320 * 240 * 3 / 2));
  EXPECT_TRUE(std::all_of(pic.data.begin() + 320 * 240, pic.data.end(),
                          [](uint8_t v) { return v == 128; }));
  cfg.monochrome = false;
  cfg.gray = true;
  // Renders into the Picture used before, so the data must also shrink from 115200 to 76800 bytes,
  // with no old chroma left at the end.
  kelmsim::scene_render(cfg, 3, pic);
  EXPECT_TRUE(pic.gray);
  EXPECT_EQ(pic.data.size(), size_t(320 * 240));
  EXPECT_EQ(kelmsim::scene_read_number(pic.data.data(), 320, 240, 320), 3);
}

TEST(SceneCrop, ShowsTheWindowScaledToThePicture) {
  PictureConfig whole = raw_config(640, 480);
  PictureConfig top_left = whole;
  // Crop windows are in sensor pixels, here a sensor of 1920x1080. Half of each side keeps the
  // shape, so the scene is simply twice as large.
  top_left.crop_x = 0, top_left.crop_y = 0, top_left.crop_width = 960, top_left.crop_height = 540;
  PictureConfig right_half = whole;
  // Half the width at full height: the scene is stretched sideways only, so markers double in
  // width and keep their height.
  right_half.crop_x = 960, right_half.crop_y = 0, right_half.crop_width = 960,
  right_half.crop_height = 1080;
  Picture a, b, c;
  kelmsim::scene_render(whole, 0, a);
  kelmsim::scene_render(top_left, 0, b);
  kelmsim::scene_render(right_half, 0, c);
  /* The white marker (216 sensor px) covers 72 x 96 px of the whole sensor
   * and twice that of the quarter window. */
  const DecodedPicture da = luma_of(a), db = luma_of(b), dc = luma_of(c);
  // (100, 150) lies outside the 72x96 marker of the whole view but inside the 144x192 one of the
  // quarter window, so the same spot tells the two scales apart.
  EXPECT_LT(camtest::patch_mean(da, 100, 150, 8), 200);
  EXPECT_GT(camtest::patch_mean(db, 100, 150, 8), 215);
  /* The right half starts at the sensor's middle column and has the black
   * marker, twice as wide, at its top right. */
  EXPECT_NEAR(chroma_at(c, 0, 240, 0), 128, 3);
  // x = 510 is inside the black marker when it is 144 px wide (496 to 639), but left of it at 72
  // px (568 to 639), as the next check on the whole view confirms.
  EXPECT_LT(camtest::patch_mean(dc, 640 - 130, 20, 8), 36);
  EXPECT_GT(camtest::patch_mean(da, 640 - 130, 20, 8), 60);
}

TEST(SceneMotion, ConsecutivePicturesDifferOutsideTheCode) {
  PictureConfig cfg = raw_config(640, 480);
  Picture a, b;
  kelmsim::scene_render(cfg, 10, a);
  kelmsim::scene_render(cfg, 11, b);
  size_t differing = 0;
  for (int y = 100; y < 480; ++y)
    for (int x = 0; x < 640; ++x) differing += a.data[y * 640 + x] != b.data[y * 640 + x];
  EXPECT_GT(differing, size_t(640 * 380 / 2));
}

/* Pictures of one geometry share what does not move between frames: a
 * picture must come out the same whatever was rendered before it, on this
 * thread or on a fresh one. */
TEST(SceneMotion, PictureDependsOnlyOnItsGeometryAndNumber) {
  // The copies rely on plain being initialised first in the same declaration. Only turned needs
  // its own size, with the sides swapped for the quarter turn.
  PictureConfig plain = raw_config(320, 240), mirrored = plain, turned = raw_config(240, 320),
                cropped = plain, mono = plain, gray = plain;
  mirrored.mirror = true;
  turned.rotation = 90;
  cropped.crop_x = 200;
  cropped.crop_y = 100;
  cropped.crop_width = 640;
  cropped.crop_height = 480;
  mono.monochrome = true;
  gray.gray = true;
  const PictureConfig configs[] = {plain, mirrored, turned, cropped, mono, gray};
  std::vector<Picture> fresh;
  // The reference pictures come from a new thread, where plain is the first picture rendered at
  // all. The join ends it before fresh is read, so no lock is needed.
  std::thread([&] {
    for (const PictureConfig &cfg : configs) {
      fresh.emplace_back();
      kelmsim::scene_render(cfg, 47, fresh.back());
    }
  }).join();
  // In the second round each geometry comes up again after all the others have been rendered on
  // this thread.
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < std::size(configs); ++i) {
      SCOPED_TRACE(testing::Message() << "config " << i << ", round " << round);
      Picture other, again;
      // Puts a different geometry directly before the one under test; the index wraps, so the last
      // config is preceded by plain. Both use number 47, so anything wrongly carried over stems
      // from the geometry.
      kelmsim::scene_render(configs[(i + 1) % std::size(configs)], 47, other);
      kelmsim::scene_render(configs[i], 47, again);
      EXPECT_EQ(again.width, fresh[i].width);
      EXPECT_TRUE(again.data == fresh[i].data);
    }
  }
}

} /* namespace */
