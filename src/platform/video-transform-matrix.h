/* The camera's transform-matrix library: the 3x3 transform that maps the
 * sensor's picture onto a stream's picture (or the sensor's own one). */
#ifndef VIDEO_TRANSFORM_MATRIX_H
#define VIDEO_TRANSFORM_MATRIX_H

#include <glib.h>

G_BEGIN_DECLS

/* profile_rotation: the rotation of the channel's default profile, degrees.
 * rotation: the rotation of the stream, degrees (0, 90, 180, 270).
 * mirror: 1 when the stream is horizontally flipped.
 * stream: 1 for the matrix of the stream, 0 for the matrix of the sensor.
 * input: 0 when the input's video is already in sensor orientation (video
 *   types 1 and 2), 1 otherwise.
 * sensor_aspect: width / height of the channel's largest crop window.
 * stream_aspect: width / height of the stream's picture.
 * Returns a newly allocated matrix text, free with g_free().
 *
 * The matrix M maps a point of the sensor's picture to the point of the
 * target picture that shows it, in homogeneous coordinates (x, y, 1).  Both
 * pictures use normalised coordinates: x and y run from -1 to 1 across the
 * picture's width and height, y pointing down, (0, 0) in the centre.
 *
 *   M = A_out^-1 * s * F * R * A_in
 *
 * A_in = diag(sensor_aspect, 1, 1) and A_out = diag(target aspect, 1, 1)
 * turn normalised coordinates into square units; R turns clockwise by the
 * rotation (90 degrees: (x, y) -> (-y, x)); F = diag(-1, 1, 1) when mirrored
 * (the flip acts on the turned picture), else the identity; s is the uniform
 * scale by which the turned sensor picture fills the target (the target is
 * the centre of the scaled picture when the aspects differ).
 *
 * Stream matrix (stream = 1): the target is the stream's picture, of aspect
 * stream_aspect; the rotation is `rotation` for input 1, and
 * `rotation - profile_rotation` for input 0 (that video is already turned
 * by the profile); mirror as given.
 * Sensor matrix (stream = 0): the target is the upright picture of the
 * sensor; the rotation is `profile_rotation` for input 1 and 0 for input 0;
 * never mirrored; the target aspect is the sensor's, swapped on a quarter
 * turn.  stream_aspect is not used.
 *
 * Text form: the three rows, separated by ";", each of three numbers
 * separated by spaces, printed with up to 6 significant digits in the C
 * locale ("-0" is written "0"); for example the identity is
 * "1 0 0;0 1 0;0 0 1".  NULL when an argument is out of range: a rotation
 * that is not a multiple of 90, flags other than 0 and 1, or an aspect that
 * is not a positive finite number. */
gchar *video_transform_matrix_calculate(gint profile_rotation, gint rotation, gint mirror,
                                        gint stream, gint input, gdouble sensor_aspect,
                                        gdouble stream_aspect);

G_END_DECLS

#endif /* VIDEO_TRANSFORM_MATRIX_H */
