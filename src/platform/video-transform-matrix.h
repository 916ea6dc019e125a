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
 * Returns a newly allocated matrix text, free with g_free(). */
gchar *video_transform_matrix_calculate(gint profile_rotation, gint rotation,
                                        gint mirror, gint stream, gint input,
                                        gdouble sensor_aspect,
                                        gdouble stream_aspect);

G_END_DECLS

#endif /* VIDEO_TRANSFORM_MATRIX_H */
