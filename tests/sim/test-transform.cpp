/* The transform-matrix library: the matrix and its text form. */
#include <gtest/gtest.h>

#include <string>

#include "video-transform-matrix.h"

namespace {

struct MatrixCase {
  const char *name;
  gint profile_rotation, rotation, mirror, stream, input;
  double sensor_aspect, stream_aspect;
  const char *expected; /* NULL: refused */
};

const MatrixCase matrix_cases[] = {
    {"identity", 0, 0, 0, 1, 1, 16.0 / 9, 16.0 / 9, "1 0 0;0 1 0;0 0 1"},
    {"quarter_turn", 0, 90, 0, 1, 1, 16.0 / 9, 9.0 / 16, "0 -1 0;1 0 0;0 0 1"},
    {"half_turn", 0, 180, 0, 1, 1, 16.0 / 9, 16.0 / 9, "-1 0 0;0 -1 0;0 0 1"},
    {"three_quarters", 0, 270, 0, 1, 1, 4.0 / 3, 3.0 / 4, "0 1 0;-1 0 0;0 0 1"},
    {"mirror", 0, 0, 1, 1, 1, 16.0 / 9, 16.0 / 9, "-1 0 0;0 1 0;0 0 1"},
    {"mirror_after_turn", 0, 90, 1, 1, 1, 1.0, 1.0, "0 1 0;1 0 0;0 0 1"},
    /* A 4:3 stream of a 16:9 sensor shows its centre, scaled up in x. */
    {"aspect_fill", 0, 0, 0, 1, 1, 16.0 / 9, 4.0 / 3, "1.33333 0 0;0 1 0;0 0 1"},
    /* Input already turned by the profile: only the difference remains. */
    {"input_already_turned", 90, 90, 0, 1, 0, 16.0 / 9, 16.0 / 9, "1 0 0;0 1 0;0 0 1"},
    {"sensor_matrix_profile_turn", 90, 0, 1, 0, 1, 16.0 / 9, 0.0, "0 -1 0;1 0 0;0 0 1"},
    {"sensor_matrix_input_turned", 90, 0, 0, 0, 0, 16.0 / 9, 1.0, "1 0 0;0 1 0;0 0 1"},
    {"bad_rotation", 0, 45, 0, 1, 1, 1.0, 1.0, nullptr},
    {"bad_aspect", 0, 0, 0, 1, 1, 0.0, 1.0, nullptr},
    {"nan_aspect", 0, 0, 0, 1, 1, 1.0, 0.0 / 0.0, nullptr},
    {"bad_flag", 0, 0, 2, 1, 1, 1.0, 1.0, nullptr},
};

class Matrix : public ::testing::TestWithParam<MatrixCase> {};

TEST_P(Matrix, Text) {
  const MatrixCase &c = GetParam();
  g_autofree gchar *m =
      video_transform_matrix_calculate(c.profile_rotation, c.rotation, c.mirror, c.stream, c.input,
                                       c.sensor_aspect, c.stream_aspect);
  if (!c.expected)
    EXPECT_EQ(m, nullptr);
  else
    EXPECT_STREQ(m, c.expected);
}

INSTANTIATE_TEST_SUITE_P(TransformMatrix, Matrix, ::testing::ValuesIn(matrix_cases),
                         [](const auto &info) { return std::string(info.param.name); });

/* The stream matrix maps the sensor's corners onto the stream's corners
 * after a quarter turn of a 16:9 sensor into a 9:16 stream. */
TEST(TransformMatrix, CornersLandOnCorners) {
  g_autofree gchar *text = video_transform_matrix_calculate(0, 90, 0, 1, 1, 16.0 / 9, 9.0 / 16);
  ASSERT_NE(text, nullptr);
  double m[9];
  ASSERT_EQ(sscanf(text, "%lf %lf %lf;%lf %lf %lf;%lf %lf %lf", &m[0], &m[1], &m[2], &m[3], &m[4],
                   &m[5], &m[6], &m[7], &m[8]),
            9);
  /* Top-right of the sensor (1, -1) goes to bottom-right (1, 1) on a
   * clockwise turn. */
  EXPECT_DOUBLE_EQ(m[0] * 1 + m[1] * -1 + m[2], 1.0);
  EXPECT_DOUBLE_EQ(m[3] * 1 + m[4] * -1 + m[5], 1.0);
}

} /* namespace */
