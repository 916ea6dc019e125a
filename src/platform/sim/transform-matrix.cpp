/* The transform-matrix library: see video-transform-matrix.h for the
 * matrix, its coordinates and its text form. */
#include "video-transform-matrix.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace {

using Matrix = std::array<std::array<double, 3>, 3>;

// m must start zeroed because the inner loop adds to it.
Matrix multiply(const Matrix &a, const Matrix &b) {
  Matrix m{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) m[i][j] += a[i][k] * b[k][j];
  return m;
}

Matrix diagonal(double x, double y) { return Matrix{{{x, 0, 0}, {0, y, 0}, {0, 0, 1}}}; }

/* Clockwise quarter turns, with y pointing down. */
Matrix turn(int quarters) {
  // Cosine and sine come from a table, so quarter turns are exact.
  constexpr double c[] = {1, 0, -1, 0}, s[] = {0, 1, 0, -1};
  // C++ % keeps the sign, so -1 becomes 3 here and can index the tables.
  int q = ((quarters % 4) + 4) % 4;
  return Matrix{{{c[q], -s[q], 0}, {s[q], c[q], 0}, {0, 0, 1}}};
}

bool valid_aspect(double a) { return std::isfinite(a) && a > 0.0; }

gchar *format(const Matrix &m) {
  GString *out = g_string_new(nullptr);
  for (int i = 0; i < 3; ++i) {
    if (i) g_string_append_c(out, ';');
    for (int j = 0; j < 3; ++j) {
      if (j) g_string_append_c(out, ' ');
      // Turns -0 and tiny rounding residue into a plain 0.
      double v = std::fabs(m[i][j]) < 1e-12 ? 0.0 : m[i][j];
      gchar buf[G_ASCII_DTOSTR_BUF_SIZE];
      g_string_append(out, g_ascii_formatd(buf, sizeof buf, "%.6g", v));
    }
  }
  return g_string_free(out, FALSE);
}

} /* namespace */

gchar *video_transform_matrix_calculate(gint profile_rotation, gint rotation, gint mirror,
                                        gint stream, gint input, gdouble sensor_aspect,
                                        gdouble stream_aspect) {
  // Negative multiples of 90 pass too; turn() wraps them.
  if (profile_rotation % 90 || rotation % 90) return nullptr;
  if ((mirror != 0 && mirror != 1) || (stream != 0 && stream != 1) || (input != 0 && input != 1))
    return nullptr;
  // stream_aspect is checked only for the stream matrix, as the sensor matrix ignores it.
  if (!valid_aspect(sensor_aspect) || (stream && !valid_aspect(stream_aspect))) return nullptr;

  int quarters;
  bool flip = false;
  double target_aspect;
  if (stream) {
    // May be negative: rotation 0 with profile_rotation 90 and input 0 gives -1.
    quarters = (input ? rotation : rotation - profile_rotation) / 90;
    flip = mirror == 1;
    target_aspect = stream_aspect;
  } else {
    quarters = input ? profile_rotation / 90 : 0;
    target_aspect = quarters % 2 ? 1.0 / sensor_aspect : sensor_aspect;
  }
  /* Half extents of the turned sensor picture in square units, and the
   * scale by which it fills the target (half extents target_aspect x 1). */
  bool quarter = quarters % 2 != 0;
  double turned_w = quarter ? 1.0 : sensor_aspect;
  double turned_h = quarter ? sensor_aspect : 1.0;
  // The larger ratio makes the picture cover the target on both axes. A 16:9 sensor turned 90
  // degrees onto a 16:9 stream has half extents 1 x 1.778, so the ratios are 1.778 and 0.5625 and
  // the scale is 1.778.
  double scale = std::max(target_aspect / turned_w, 1.0 / turned_h);

  // Each step multiplies on the left, so the first one written acts first on a point. The flip
  // must follow the turn to mirror the turned picture. The example above ends as "0 -1 0;3.16049 0
  // 0;0 0 1".
  Matrix m = diagonal(sensor_aspect, 1.0);
  m = multiply(turn(quarters), m);
  m = multiply(diagonal(flip ? -1.0 : 1.0, 1.0), m);
  m = multiply(diagonal(scale / target_aspect, scale), m);
  return format(m);
}
