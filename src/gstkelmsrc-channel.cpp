/* The element's video channel and its resolution lookup.
 *
 * The channel object is kept for as long as "channel" names its channel,
 * and fetched again when it names another.  Both callers (the
 * "validated-resolution" getter and the new-stream fixation) hold the
 * object lock around get_kelm_channel, so that the test and the store of
 * the channel object are made by one thread at a time.  A stream keeps a
 * reference to the channel it was made on, so replacing the object here
 * never pulls it from under a running stream.  Neither routine logs: they
 * run under the object lock, and their callers say what they decided.
 */
#include "gstkelmsrc-private.h"

/* Called with the object lock held. */
gboolean get_kelm_channel(GstKELMSrcPrivate *priv, GError **error) {
  const guint number = kelm_channel_number(priv->props.channel);
  if (priv->lookup.channel && priv->lookup.channel_number == number) return TRUE;
  g_clear_object(&priv->lookup.channel);
  priv->lookup.channel = kelm_channel_get(number, error);
  priv->lookup.channel_number = number;
  return priv->lookup.channel != nullptr;
}

gboolean get_kelm_resolution(KelmChannel *channel, const gchar *resolution, gboolean sar_set,
                             gboolean square_pixel, gint format, gint *width, gint *height,
                             GError **error) {
  if (!channel) {
    g_set_error_literal(error, GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, "Invalid kelm channel");
    return FALSE;
  }
  if (!resolution) {
    g_set_error_literal(error, GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, "Invalid resolution");
    return FALSE;
  }

  /* The library's resolution set: a count, then (width, height) pairs. */
  g_autofree guint32 *set = nullptr;
  {
    g_autoptr(KelmMap) filter = kelm_map_new();
    /* -1 (no stream negotiated yet) goes out as 4294967295. */
    kelm_map_set_uint32(filter, "format", guint32(format));
    kelm_map_set_string(filter, "default_video", "PAL");
    if (sar_set) kelm_map_set_string(filter, "SAR", square_pixel ? "square" : "auto");
    kelm_map_set_string(filter, "select", "legacy");
    /* The text is the library's to parse. */
    kelm_map_set_string(filter, "legacy", resolution);
    set = kelm_channel_get_resolutions(channel, filter, error);
  }
  if (!set) return FALSE;
  if (set[0] == 0) {
    g_set_error_literal(error, GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED,
                        "No valid resolution found");
    return FALSE;
  }
  /* The library lists its best answer first. */
  *width = gint(set[1]);
  *height = gint(set[2]);
  return TRUE;
}
