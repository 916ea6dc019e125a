// The simulated sensor's moving scene and the frame-number code stamped on
// every delivered picture.
//
// The scene lives in sensor coordinates (sensor_width x sensor_height).  A
// delivered pixel is mapped back to the sensor through the stream's geometry
// (mirror, then rotation, then the crop window scaled to the picture), so
// the picture shows what a real camera would deliver.  The mapping is affine,
// which lets every row be walked with two fixed-point additions per pixel.
#include <algorithm>
#include <array>
#include <cstring>

#include "encoder.h"

namespace kelmsim {

namespace {

// Scene levels.  Only the two orientation markers use the extreme luma
// values; everything else stays within [kSceneMin, kSceneMax].
constexpr uint8_t kWhite = 235;
constexpr uint8_t kBlack = 16;
constexpr int kSceneMin = 64;
constexpr int kSceneMax = 191;

// Frame-number code: kCodeCols x kCodeRows cells, upright in the delivered
// picture's top-left corner.  Row 0 is the guard pattern, rows 1-3 hold the
// 24-bit frame number (MSB first, white = 1), row 4 a CRC-8 of it.
constexpr int kCodeCols = 8;
constexpr int kCodeRows = 5;
constexpr std::array<uint8_t, kCodeCols> kGuard = {1, 0, 1, 1, 0, 1, 0, 0};
constexpr int kNumberBits = 24;

int code_cell_size(int width, int height) {
  int cell = (std::min(width, height) / 24) & ~7;
  return std::max(cell, 16);
}

uint8_t crc8(uint32_t value) {
  uint8_t crc = 0;
  for (int byte = 2; byte >= 0; --byte) {
    crc ^= uint8_t(value >> (8 * byte));
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 0x80) ? uint8_t((crc << 1) ^ 0x07) : uint8_t(crc << 1);
  }
  return crc;
}

// The code as kCodeRows x kCodeCols bits, row by row.
std::array<uint8_t, kCodeCols * kCodeRows> code_bits(uint32_t number) {
  std::array<uint8_t, kCodeCols * kCodeRows> bits{};
  for (int c = 0; c < kCodeCols; ++c) bits[c] = kGuard[c];
  for (int i = 0; i < kNumberBits; ++i)
    bits[kCodeCols + i] = (number >> (kNumberBits - 1 - i)) & 1;
  uint8_t crc = crc8(number);
  for (int c = 0; c < kCodeCols; ++c) bits[4 * kCodeCols + c] = (crc >> (7 - c)) & 1;
  return bits;
}

// Delivered picture -> sensor coordinates, 16.16 fixed point:
// sx = x0 + x * dx_x + y * dx_y, likewise sy.
struct SensorMap {
  int64_t x0, dx_x, dx_y;
  int64_t y0, dy_x, dy_y;
};

SensorMap sensor_map(const PictureConfig &cfg) {
  const int w = cfg.width, h = cfg.height;
  const bool quarter = cfg.rotation == 90 || cfg.rotation == 270;
  // The crop window's size before rotation.
  const double wp = quarter ? h : w, hp = quarter ? w : h;
  double cw = cfg.crop_width ? cfg.crop_width : cfg.sensor_width;
  double ch = cfg.crop_height ? cfg.crop_height : cfg.sensor_height;
  double cx = cfg.crop_width ? cfg.crop_x : 0, cy = cfg.crop_height ? cfg.crop_y : 0;
  cw = std::min(cw, double(cfg.sensor_width));
  ch = std::min(ch, double(cfg.sensor_height));
  cx = std::min(cx, cfg.sensor_width - cw);
  cy = std::min(cy, cfg.sensor_height - ch);

  // (x, y) delivered -> (u, v) in the unrotated window, for three points.
  auto window = [&](double x, double y, double &u, double &v) {
    if (cfg.mirror) x = w - 1 - x;
    switch (cfg.rotation) {
      case 90: u = y; v = hp - 1 - x; break;
      case 180: u = wp - 1 - x; v = hp - 1 - y; break;
      case 270: u = wp - 1 - y; v = x; break;
      default: u = x; v = y; break;
    }
  };
  auto sensor = [&](double x, double y, double &sx, double &sy) {
    double u, v;
    window(x, y, u, v);
    sx = cx + (u + 0.5) * cw / wp;
    sy = cy + (v + 0.5) * ch / hp;
  };
  double ox, oy, ax, ay, bx, by;
  sensor(0, 0, ox, oy);
  sensor(1, 0, ax, ay);
  sensor(0, 1, bx, by);
  auto fp = [](double v) { return int64_t(v * 65536.0); };
  return {fp(ox), fp(ax - ox), fp(bx - ox), fp(oy), fp(ay - oy), fp(by - oy)};
}

// Triangle wave 0..127..0 over 256 steps.
constexpr std::array<uint8_t, 256> make_triangle() {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i) t[i] = uint8_t(i < 128 ? i : 255 - i);
  return t;
}
constexpr std::array<uint8_t, 256> kTriangle = make_triangle();

void render_luma(const PictureConfig &cfg, uint64_t n, uint8_t *y_plane) {
  const SensorMap m = sensor_map(cfg);
  const int sw = cfg.sensor_width, sh = cfg.sensor_height;
  const int marker = sh / 5;
  // A striped bar a sixteenth of the sensor wide crosses the scene from left
  // to right every 90 frames, over a diagonal ramp drifting down-left.
  const int bar_width = sw / 16;
  const int bar_x = int((n * uint64_t(sw) / 90) % uint64_t(sw));
  const int drift = int((n * 6) & 255);
  for (int y = 0; y < cfg.height; ++y) {
    int64_t fx = m.x0 + y * m.dx_y, fy = m.y0 + y * m.dy_y;
    uint8_t *row = y_plane + size_t(y) * cfg.width;
    for (int x = 0; x < cfg.width; ++x, fx += m.dx_x, fy += m.dy_x) {
      const int sx = std::clamp(int(fx >> 16), 0, sw - 1);
      const int sy = std::clamp(int(fy >> 16), 0, sh - 1);
      uint8_t value;
      if (sy < marker && sx < marker) {
        value = kWhite;
      } else if (sy < marker && sx >= sw - marker) {
        value = kBlack;
      } else {
        int d = sx - bar_x;
        if (d < 0) d += sw;
        if (d < bar_width)
          value = uint8_t(100 + ((sy >> 5) & 1) * 40);
        else
          value = uint8_t(kSceneMin + kTriangle[(sx + 2 * sy + drift) & 255]);
      }
      row[x] = value;
    }
  }
}

// U ramps with the sensor x, V with the sensor y: 16 at the left (top) edge,
// 240 at the right (bottom) edge.
void render_chroma(const PictureConfig &cfg, uint8_t *uv_plane) {
  const int cw = (cfg.width + 1) / 2, chh = (cfg.height + 1) / 2;
  if (cfg.monochrome) {
    std::memset(uv_plane, 128, size_t(cw) * 2 * chh);
    return;
  }
  const SensorMap m = sensor_map(cfg);
  const int64_t sw = cfg.sensor_width, sh = cfg.sensor_height;
  for (int j = 0; j < chh; ++j) {
    int64_t fx = m.x0 + 2 * j * m.dx_y, fy = m.y0 + 2 * j * m.dy_y;
    uint8_t *row = uv_plane + size_t(j) * cw * 2;
    for (int i = 0; i < cw; ++i, fx += 2 * m.dx_x, fy += 2 * m.dy_x) {
      const int64_t sx = std::clamp<int64_t>(fx >> 16, 0, sw - 1);
      const int64_t sy = std::clamp<int64_t>(fy >> 16, 0, sh - 1);
      row[2 * i] = uint8_t(16 + sx * 224 / (sw - 1));
      row[2 * i + 1] = uint8_t(16 + sy * 224 / (sh - 1));
    }
  }
}

void stamp_code(uint32_t number, Picture &pic) {
  const int cell = code_cell_size(pic.width, pic.height);
  if (cell * kCodeCols > pic.width || cell * kCodeRows > pic.height) return;
  const auto bits = code_bits(number);
  for (int y = 0; y < cell * kCodeRows; ++y) {
    uint8_t *row = pic.data.data() + size_t(y) * pic.width;
    for (int c = 0; c < kCodeCols; ++c)
      std::memset(row + c * cell, bits[(y / cell) * kCodeCols + c] ? kWhite : kBlack, cell);
  }
  if (pic.gray) return;
  // Neutral chroma under the code keeps it cheap to code.
  const int cw = (pic.width + 1) / 2;
  uint8_t *uv = pic.data.data() + size_t(pic.width) * pic.height;
  for (int j = 0; j < cell * kCodeRows / 2; ++j)
    std::memset(uv + size_t(j) * cw * 2, 128, size_t(cell) * kCodeCols);
}

}  // namespace

size_t picture_size(int width, int height, bool gray) {
  const size_t luma = size_t(width) * height;
  return gray ? luma : luma + size_t((width + 1) / 2) * 2 * ((height + 1) / 2);
}

void scene_render(const PictureConfig &cfg, uint64_t n, Picture &out) {
  out.width = cfg.width;
  out.height = cfg.height;
  out.gray = cfg.gray;
  out.data.resize(picture_size(cfg.width, cfg.height, cfg.gray));
  render_luma(cfg, n, out.data.data());
  if (!cfg.gray) render_chroma(cfg, out.data.data() + size_t(cfg.width) * cfg.height);
  stamp_code(uint32_t(n & ((1u << kNumberBits) - 1)), out);
}

int64_t scene_read_number(const uint8_t *luma, int width, int height, int stride) {
  if (!luma || width <= 0 || height <= 0 || stride < width) return -1;
  const int cell = code_cell_size(width, height);
  if (cell * kCodeCols > width || cell * kCodeRows > height) return -1;
  // Each cell is judged by the mean of its central half, away from the
  // ringing that lossy coding leaves at its edges.
  std::array<uint8_t, kCodeCols * kCodeRows> bits{};
  const int inner = cell / 2, margin = cell / 4;
  for (int r = 0; r < kCodeRows; ++r) {
    for (int c = 0; c < kCodeCols; ++c) {
      uint32_t sum = 0;
      for (int y = 0; y < inner; ++y) {
        const uint8_t *p = luma + size_t(r * cell + margin + y) * stride + c * cell + margin;
        for (int x = 0; x < inner; ++x) sum += p[x];
      }
      bits[r * kCodeCols + c] = sum / uint32_t(inner * inner) >= 128;
    }
  }
  for (int c = 0; c < kCodeCols; ++c)
    if (bits[c] != kGuard[c]) return -1;
  uint32_t number = 0;
  for (int i = 0; i < kNumberBits; ++i) number = (number << 1) | bits[kCodeCols + i];
  uint8_t crc = 0;
  for (int c = 0; c < kCodeCols; ++c) crc = uint8_t((crc << 1) | bits[4 * kCodeCols + c]);
  return crc == crc8(number) ? int64_t(number) : -1;
}

}  // namespace kelmsim
