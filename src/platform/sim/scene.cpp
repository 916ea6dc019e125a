/* The simulated sensor's moving scene and the frame-number code stamped on
 * every delivered picture.
 *
 * The scene lives in sensor coordinates (sensor_width x sensor_height).  A
 * delivered pixel is mapped back to the sensor through the stream's geometry
 * (mirror, then rotation, then the crop window scaled to the picture), so
 * the picture shows what a real camera would deliver. */
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#include "encoder.h"

namespace kelmsim {

namespace {

/* Scene levels.  Only the two orientation markers use the extreme luma
 * values; everything else stays within [kSceneMin, kSceneMax]. */
constexpr uint8_t kWhite = 235;
constexpr uint8_t kBlack = 16;
constexpr int kSceneMin = 64;
constexpr int kSceneMax = 191;

/* Frame-number code: kCodeCols x kCodeRows cells, upright in the delivered
 * picture's top-left corner.  Row 0 is the guard pattern, rows 1-3 hold the
 * 24-bit frame number (MSB first, white = 1), row 4 a CRC-8 of it. */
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

/* The code as kCodeRows x kCodeCols bits, row by row. */
std::array<uint8_t, kCodeCols * kCodeRows> code_bits(uint32_t number) {
  std::array<uint8_t, kCodeCols * kCodeRows> bits{};
  for (int c = 0; c < kCodeCols; ++c) bits[c] = kGuard[c];
  for (int i = 0; i < kNumberBits; ++i) bits[kCodeCols + i] = (number >> (kNumberBits - 1 - i)) & 1;
  uint8_t crc = crc8(number);
  for (int c = 0; c < kCodeCols; ++c) bits[4 * kCodeCols + c] = (crc >> (7 - c)) & 1;
  return bits;
}

/* Delivered picture -> sensor coordinates.  Every geometry a camera offers
 * (quarter turns, mirror, crop) is axis-aligned, so a sensor coordinate is
 * a function of either the delivered column or the delivered row; the map
 * keeps both parts per column and per row, one of each pair being 0:
 * sx = col_sx[x] + row_sx[y], sy = col_sy[x] + row_sy[y]. */
struct SensorMap {
  std::vector<int> col_sx, col_sy, row_sx, row_sy;
};

SensorMap sensor_map(const PictureConfig &cfg) {
  const int w = cfg.width, h = cfg.height;
  const bool quarter = cfg.rotation == 90 || cfg.rotation == 270;
  /* The crop window's size before rotation. */
  const double wp = quarter ? h : w, hp = quarter ? w : h;
  double cw = cfg.crop_width ? cfg.crop_width : cfg.sensor_width;
  double ch = cfg.crop_height ? cfg.crop_height : cfg.sensor_height;
  double cx = cfg.crop_width ? cfg.crop_x : 0, cy = cfg.crop_height ? cfg.crop_y : 0;
  cw = std::min(cw, double(cfg.sensor_width));
  ch = std::min(ch, double(cfg.sensor_height));
  cx = std::min(cx, cfg.sensor_width - cw);
  cy = std::min(cy, cfg.sensor_height - ch);

  /* Window column u and row v (unrotated) -> sensor. */
  auto sensor_x = [&](double u) {
    return std::clamp(int(cx + (u + 0.5) * cw / wp), 0, cfg.sensor_width - 1);
  };
  auto sensor_y = [&](double v) {
    return std::clamp(int(cy + (v + 0.5) * ch / hp), 0, cfg.sensor_height - 1);
  };
  SensorMap m;
  m.col_sx.assign(w, 0);
  m.col_sy.assign(w, 0);
  m.row_sx.assign(h, 0);
  m.row_sy.assign(h, 0);
  for (int x = 0; x < w; ++x) {
    const int x1 = cfg.mirror ? w - 1 - x : x;
    switch (cfg.rotation) {
      case 90: m.col_sy[x] = sensor_y(hp - 1 - x1); break;  /* v = hp-1-x */
      case 180: m.col_sx[x] = sensor_x(wp - 1 - x1); break; /* u = wp-1-x */
      case 270: m.col_sy[x] = sensor_y(x1); break;          /* v = x */
      default: m.col_sx[x] = sensor_x(x1); break;           /* u = x */
    }
  }
  for (int y = 0; y < h; ++y) {
    switch (cfg.rotation) {
      case 90: m.row_sx[y] = sensor_x(y); break;           /* u = y */
      case 180: m.row_sy[y] = sensor_y(hp - 1 - y); break; /* v = hp-1-y */
      case 270: m.row_sx[y] = sensor_x(wp - 1 - y); break; /* u = wp-1-y */
      default: m.row_sy[y] = sensor_y(y); break;           /* v = y */
    }
  }
  return m;
}

/* Triangle wave 0..127..0 over 256 steps. */
constexpr std::array<uint8_t, 256> make_triangle() {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i) t[i] = uint8_t(i < 128 ? i : 255 - i);
  return t;
}
constexpr std::array<uint8_t, 256> kTriangle = make_triangle();

/* What a stream's pictures share, made once per geometry: every part of the
 * scene but the moving bar, the drift and the code depends only on the
 * geometry, so a frame is mostly rows copied from here. */
struct SceneCache {
  PictureConfig cfg; /* the geometry it was made for */
  SensorMap map;
  /* The ramp: row k is the picture row whose row part plus drift is k
   * (mod 256); every picture row is one of these 256. */
  std::vector<uint8_t> ramp_rows;
  /* The bar across the whole row, when it follows the row (quarter turns). */
  std::vector<uint8_t> bar_row;
  /* Columns within the markers' height, and those under the white or the
   * black marker (the bar's columns move, so they are found per frame). */
  std::vector<int> marker_cols, white_cols, black_cols;
  std::vector<uint8_t> chroma; /* the whole UV plane (it never moves) */
  uint64_t chroma_id = 0;      /* the pictures' chroma_id */
};

bool same_geometry(const PictureConfig &a, const PictureConfig &b) {
  return a.width == b.width && a.height == b.height && a.gray == b.gray &&
         a.rotation == b.rotation && a.mirror == b.mirror && a.monochrome == b.monochrome &&
         a.crop_x == b.crop_x && a.crop_y == b.crop_y && a.crop_width == b.crop_width &&
         a.crop_height == b.crop_height && a.sensor_width == b.sensor_width &&
         a.sensor_height == b.sensor_height;
}

/* U ramps with the sensor x, V with the sensor y: 16 at the left (top) edge,
 * 240 at the right (bottom) edge. */
void render_chroma(const PictureConfig &cfg, const SensorMap &m, uint8_t *uv_plane) {
  const int cw = (cfg.width + 1) / 2, chh = (cfg.height + 1) / 2;
  if (cfg.monochrome) {
    std::memset(uv_plane, 128, size_t(cw) * 2 * chh);
    return;
  }
  auto level = [](int s, int size) { return uint8_t(16 + s * 224 / (size - 1)); };
  /* Upright or upside down the sensor x follows the column and the sensor y
   * the row; on a quarter turn the other way round. */
  const bool upright = cfg.rotation == 0 || cfg.rotation == 180;
  std::vector<uint8_t> col_level(cw);
  for (int i = 0; i < cw; ++i)
    col_level[i] = upright ? level(m.col_sx[2 * i], cfg.sensor_width)
                           : level(m.col_sy[2 * i], cfg.sensor_height);
  for (int j = 0; j < chh; ++j) {
    uint8_t *row = uv_plane + size_t(j) * cw * 2;
    const uint8_t row_level = upright ? level(m.row_sy[2 * j], cfg.sensor_height)
                                      : level(m.row_sx[2 * j], cfg.sensor_width);
    const int col_at = upright ? 0 : 1; /* U or V from the column */
    for (int i = 0; i < cw; ++i) {
      row[2 * i + col_at] = col_level[i];
      row[2 * i + 1 - col_at] = row_level;
    }
  }
}

void make_cache(const PictureConfig &cfg, SceneCache &c) {
  c.cfg = cfg;
  c.map = sensor_map(cfg);
  const SensorMap &m = c.map;
  const int w = cfg.width, sw = cfg.sensor_width, marker = cfg.sensor_height / 5;
  c.ramp_rows.resize(size_t(256) * w);
  for (int k = 0; k < 256; ++k) {
    uint8_t *row = c.ramp_rows.data() + size_t(k) * w;
    for (int x = 0; x < w; ++x)
      row[x] = uint8_t(kSceneMin + kTriangle[(m.col_sx[x] + 2 * m.col_sy[x] + k) & 255]);
  }
  c.bar_row.resize(w);
  for (int x = 0; x < w; ++x) c.bar_row[x] = uint8_t(100 + ((m.col_sy[x] >> 5) & 1) * 40);
  /* As one part of each sensor coordinate is 0 and the other is not
   * negative, "sx < marker" is "col_sx < marker and row_sx < marker", and
   * "sx >= sw - marker" is "either part >= sw - marker". */
  c.marker_cols.clear();
  c.white_cols.clear();
  c.black_cols.clear();
  for (int x = 0; x < w; ++x) {
    if (m.col_sy[x] >= marker) continue;
    c.marker_cols.push_back(x);
    if (m.col_sx[x] < marker) c.white_cols.push_back(x);
    if (m.col_sx[x] >= sw - marker) c.black_cols.push_back(x);
  }
  static std::atomic<uint64_t> last_id{0};
  c.chroma_id = ++last_id;
  c.chroma.clear();
  if (!cfg.gray) {
    c.chroma.resize(picture_size(cfg.width, cfg.height, false) - size_t(cfg.width) * cfg.height);
    render_chroma(cfg, m, c.chroma.data());
  }
}

const SceneCache &scene_cache(const PictureConfig &cfg) {
  /* One per thread: a stream's pictures are made on its producer thread. */
  thread_local SceneCache cache;
  thread_local bool made = false;
  if (!made || !same_geometry(cache.cfg, cfg)) {
    make_cache(cfg, cache);
    made = true;
  }
  return cache;
}

void render_luma(const PictureConfig &cfg, const SceneCache &c, uint64_t n, uint8_t *y_plane) {
  const SensorMap &m = c.map;
  const int sw = cfg.sensor_width, sh = cfg.sensor_height, w = cfg.width;
  const int marker = sh / 5;
  /* A striped bar a sixteenth of the sensor wide crosses the scene from left
   * to right every 90 frames, over a diagonal ramp drifting down-left. */
  const int bar_width = sw / 16;
  const int bar_x = int((n * uint64_t(sw) / 90) % uint64_t(sw));
  const int drift = int((n * 6) & 255);
  auto in_bar = [&](int sx) {
    int d = sx - bar_x;
    if (d < 0) d += sw;
    return d < bar_width;
  };
  /* The bar columns, when the sensor x follows the column. */
  const bool bar_by_column = cfg.rotation == 0 || cfg.rotation == 180;
  std::vector<int> bar_cols;
  if (bar_by_column)
    for (int x = 0; x < w; ++x)
      if (in_bar(m.col_sx[x])) bar_cols.push_back(x);
  const int right = sw - marker;
  for (int y = 0; y < cfg.height; ++y) {
    uint8_t *row = y_plane + size_t(y) * w;
    const int rsx = m.row_sx[y], rsy = m.row_sy[y];
    const int base = (rsx + 2 * rsy + drift) & 255;
    if (bar_by_column) {
      std::memcpy(row, c.ramp_rows.data() + size_t(base) * w, w);
      const uint8_t stripe = uint8_t(100 + ((rsy >> 5) & 1) * 40);
      for (int x : bar_cols) row[x] = stripe;
    } else if (in_bar(rsx)) {
      std::memcpy(row, c.bar_row.data(), w);
    } else {
      std::memcpy(row, c.ramp_rows.data() + size_t(base) * w, w);
    }
    if (rsy >= marker) continue; /* below the markers */
    /* Black first: white wins where a column is under both. */
    for (int x : rsx >= right ? c.marker_cols : c.black_cols) row[x] = kBlack;
    if (rsx < marker)
      for (int x : c.white_cols) row[x] = kWhite;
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
  /* Neutral chroma under the code keeps it cheap to code. */
  const int cw = (pic.width + 1) / 2;
  uint8_t *uv = pic.data.data() + size_t(pic.width) * pic.height;
  for (int j = 0; j < cell * kCodeRows / 2; ++j)
    std::memset(uv + size_t(j) * cw * 2, 128, size_t(cell) * kCodeCols);
}

} /* namespace */

size_t picture_size(int width, int height, bool gray) {
  const size_t luma = size_t(width) * height;
  return gray ? luma : luma + size_t((width + 1) / 2) * 2 * ((height + 1) / 2);
}

void scene_render(const PictureConfig &cfg, uint64_t n, Picture &out) {
  out.width = cfg.width;
  out.height = cfg.height;
  out.gray = cfg.gray;
  out.data.resize(picture_size(cfg.width, cfg.height, cfg.gray));
  const SceneCache &cache = scene_cache(cfg);
  render_luma(cfg, cache, n, out.data.data());
  if (!cfg.gray)
    std::memcpy(out.data.data() + size_t(cfg.width) * cfg.height, cache.chroma.data(),
                cache.chroma.size());
  stamp_code(uint32_t(n & ((1u << kNumberBits) - 1)), out);
  /* The code's neutral chroma depends on the size alone. */
  out.chroma_id = cfg.gray ? 0 : cache.chroma_id;
}

int64_t scene_read_number(const uint8_t *luma, int width, int height, int stride) {
  if (!luma || width <= 0 || height <= 0 || stride < width) return -1;
  const int cell = code_cell_size(width, height);
  if (cell * kCodeCols > width || cell * kCodeRows > height) return -1;
  /* Each cell is judged by the mean of its central half, away from the
   * ringing that lossy coding leaves at its edges. */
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

} /* namespace kelmsim */
