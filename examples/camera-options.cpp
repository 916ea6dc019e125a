#include "camera-options.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

/* Reads "user:password" from the first line of `path` that is neither
 * empty nor a comment. */
gboolean read_credentials_file(const char *path, Credentials *out, GError **error) {
  g_autofree gchar *contents = nullptr;
  if (!g_file_get_contents(path, &contents, nullptr, error)) return FALSE;
  struct stat st;
  if (stat(path, &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)))
    g_printerr("%s: warning: %s can be read by other users (chmod 600 it)\n", g_get_prgname(),
               path);
  g_auto(GStrv) lines = g_strsplit(contents, "\n", -1);
  memset(contents, 0, strlen(contents));
  for (gchar **line = lines; *line; line++) {
    g_strstrip(*line);
    if (**line == '\0' || **line == '#') continue;
    const char *colon = strchr(*line, ':');
    if (!colon || colon == *line || colon[1] == '\0') break;
    out->user = g_strndup(*line, colon - *line);
    out->password = g_strdup(colon + 1);
    memset(*line, 0, strlen(*line));
    return TRUE;
  }
  g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_INVAL, "%s holds no line \"user:password\"", path);
  return FALSE;
}

// Static storage keeps these rows valid for the whole run, so CameraOptions can hold a plain
// pointer to one and never frees it.
constexpr Codec kCodecs[] = {
    {"h264", "H.264", "video/x-h264,stream-format=avc,alignment=au", "h264parse", "rtph264pay"},
    {"h265", "H.265", "video/x-h265,stream-format=hvc1,alignment=au", "h265parse", "rtph265pay"},
};

} /* namespace */

GOptionEntry *camera_option_entries(CameraOptions *o) {
  const GOptionEntry entries[] = {
      {"channel", 'c', 0, G_OPTION_ARG_INT, &o->channel, "Video channel of the camera (default 1)",
       "N"},
      {"codec", 0, 0, G_OPTION_ARG_STRING, &o->codec_name, "h264 or h265 (default h264)", "CODEC"},
      {"width", 0, 0, G_OPTION_ARG_INT, &o->width, "Picture width (default 1280)", "PIXELS"},
      {"height", 0, 0, G_OPTION_ARG_INT, &o->height, "Picture height (default 720)", "PIXELS"},
      {"framerate", 0, 0, G_OPTION_ARG_INT, &o->framerate,
       "Frames per second (default: the camera's own)", "FPS"},
      {"bitrate", 0, 0, G_OPTION_ARG_INT, &o->bitrate,
       "Maximum bit rate in kbit/s (default: the camera's own)", "KBITS"},
      {"keyframe-interval", 0, 0, G_OPTION_ARG_INT, &o->keyframe_interval,
       "Frames between key frames (default: the camera's own)", "FRAMES"},
      {},
  };
  // The local array ends with this call, so the caller gets a heap copy, including the empty entry
  // that terminates the list. The copy is shallow: its pointers still lead into *o, which must not
  // move before parsing.
  return static_cast<GOptionEntry *>(g_memdup2(entries, sizeof entries));
}

// Stops at the first bad value. The codec is set before the ranges are tested, so it can be
// non-null even when FALSE is returned.
gboolean camera_options_check(CameraOptions *o, GError **error) {
  const char *name = o->codec_name ? o->codec_name : "h264";
  o->codec = nullptr;
  for (const Codec &c : kCodecs) {
    // The match is exact and case-sensitive: "H264" is refused.
    if (strcmp(c.name, name) == 0) o->codec = &c;
  }
  if (!o->codec) {
    g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                "--codec must be h264 or h265, not \"%s\"", name);
    return FALSE;
  }
  // A minimum of 0 lets the "camera's own" setting through; width and height have no such value
  // and start at 16.
  struct {
    const char *option;
    gint value;
    gint min;
    gint max;
  } const ranges[] = {
      {"--channel", o->channel, 0, G_MAXINT},
      {"--width", o->width, 16, 8192},
      {"--height", o->height, 16, 8192},
      {"--framerate", o->framerate, 0, 240},
      {"--bitrate", o->bitrate, 0, 4000000},
      {"--keyframe-interval", o->keyframe_interval, 0, G_MAXINT},
  };
  for (const auto &r : ranges) {
    if (r.value < r.min || r.value > r.max) {
      g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                  "%s must lie between %d and %d, not %d", r.option, r.min, r.max, r.value);
      return FALSE;
    }
  }
  // For example, 1281x720 passes the ranges but fails here, as 1281 % 2 is 1.
  if (o->width % 2 || o->height % 2) {
    g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                "--width and --height must be even, not %dx%d", o->width, o->height);
    return FALSE;
  }
  return TRUE;
}

// Source properties must come before the " ! " and caps fields after it, which fixes the order of
// the appends. The caller frees the result with g_free.
gchar *camera_source_description(const CameraOptions *o, const char *extra_properties) {
  GString *s = g_string_new(nullptr);
  g_string_append_printf(s, "kelmsrc channel=%d", o->channel);
  /* A bit-rate limit needs the matching rate-control mode. */
  if (o->bitrate > 0) g_string_append_printf(s, " bitrate-mode=mbr bitrate-max=%d", o->bitrate);
  if (o->keyframe_interval > 0)
    g_string_append_printf(s, " keyframe-interval=%d", o->keyframe_interval);
  // Null and "" both add nothing; other text goes in unquoted, so it must already be in launch
  // syntax.
  if (extra_properties && *extra_properties) g_string_append_printf(s, " %s", extra_properties);
  g_string_append_printf(s, " ! %s,width=%d,height=%d", o->codec->caps, o->width, o->height);
  /* Without a frame rate in the caps the camera's own is negotiated. */
  if (o->framerate > 0) g_string_append_printf(s, ",framerate=%d/1", o->framerate);
  return g_string_free(s, FALSE);
}

gchar *camera_summary(const CameraOptions *o) {
  // Both branches allocate, so the automatic g_free suits either.
  g_autofree gchar *rate = o->framerate > 0 ? g_strdup_printf("%d fps", o->framerate)
                                            : g_strdup("the camera's frame rate");
  return g_strdup_printf("%s %dx%d from channel %d at %s", o->codec->label, o->width, o->height,
                         o->channel, rate);
}

void usage_error(const char *format, ...) {
  va_list args;
  va_start(args, format);
  g_autofree gchar *message = g_strdup_vprintf(format, args);
  va_end(args);
  fprintf(stderr, "%s: %s\nTry '%s --help'.\n", g_get_prgname(), message, g_get_prgname());
  // exit() does not unwind the stack, so cleanups of local variables, here and in the callers, do
  // not run.
  exit(2);
}

void parse_program_options(const GOptionEntry *entries, CameraOptions *camera,
                           const char *summary, int *argc, char ***argv) {
  g_autofree GOptionEntry *camera_entries = camera_option_entries(camera);
  g_autoptr(GOptionContext) context = g_option_context_new(nullptr);
  g_option_context_set_summary(context, summary);
  g_option_context_add_main_entries(context, entries, nullptr);
  g_option_context_add_main_entries(context, camera_entries, nullptr);
  g_option_context_add_group(context, gst_init_get_option_group());
  g_autoptr(GError) error = nullptr;
  if (!g_option_context_parse(context, argc, argv, &error)) usage_error("%s", error->message);
  if (*argc > 1) usage_error("unexpected argument \"%s\"", (*argv)[1]);
  setvbuf(stdout, nullptr, _IOLBF, 0);
}

void print_camera_error(const char *what, GstMessage *message) {
  g_autoptr(GError) error = nullptr;
  g_autofree gchar *debug = nullptr;
  gst_message_parse_error(message, &error, &debug);
  // The structure stays owned by the message, unlike error and debug, which are freed here.
  const GstStructure *details = nullptr;
  gst_message_parse_error_details(message, &details);
  gint code = 0;
  if (details && gst_structure_get_int(details, "kelm-error-code", &code))
    g_printerr("%s: %s: %s (kelm-error-code %d)\n", g_get_prgname(), what, error->message, code);
  else
    g_printerr("%s: %s: %s\n", g_get_prgname(), what, error->message);
}

Credentials::~Credentials() {
  g_free(user);
  if (password) memset(password, 0, strlen(password));
  g_free(password);
}

gboolean read_credentials_from(const char *file, const char *user_variable,
                               const char *password_variable, Credentials *out, GError **error) {
  if (file) return read_credentials_file(file, out, error);
  const char *user = g_getenv(user_variable);
  const char *password = g_getenv(password_variable);
  if (!user && !password) return TRUE;
  if (!user || !*user || !password || !*password) {
    g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                "%s and %s must be set together, and not empty", user_variable, password_variable);
    return FALSE;
  }
  out->user = g_strdup(user);
  out->password = g_strdup(password);
  return TRUE;
}

bool address_is_loopback(const char *address) {
  g_autoptr(GInetAddress) inet = g_inet_address_new_from_string(address);
  return inet && g_inet_address_get_is_loopback(inet);
}
