/* What every example program asks of the camera: channel, codec, picture
 * size, frame rate, bit rate and key-frame interval, as command-line
 * options, and the kelmsrc ! caps part of a launch line built from them;
 * and how the programs report the camera's errors. */
#pragma once

#include <gst/gst.h>

struct Codec {
  const char *name;  /* option value: "h264", "h265" */
  const char *label; /* what the programs print: "H.264" */
  const char *caps;  /* what kelmsrc is asked for, without size and rate */
  const char *parse; /* the parser in front of a muxer */
  const char *pay;   /* the RTP payloader */
};

struct CameraOptions {
  gint channel = 1;
  gchar *codec_name = nullptr; /* default "h264" */
  gint width = 1280;
  gint height = 720;
  gint framerate = 0;           /* 0: the camera's own */
  gint bitrate = 0;             /* kbit/s, 0: the camera's own */
  gint keyframe_interval = 0;   /* frames, 0: the camera's own */
  const Codec *codec = nullptr; /* set by camera_options_check() */

  ~CameraOptions() { g_free(codec_name); }
};

/* Option entries that fill `options`, for g_option_context_add_main_entries
 * (the array lives as long as `options`; free it with g_free). */
GOptionEntry *camera_option_entries(CameraOptions *options);

/* Checks the values given; sets `codec`.  FALSE with a message for the user. */
gboolean camera_options_check(CameraOptions *options, GError **error);

/* "kelmsrc channel=1 ... EXTRA ! video/x-h264,...,width=W,height=H[,framerate=F/1]" */
gchar *camera_source_description(const CameraOptions *options, const char *extra_properties);

/* "H.264 1280x720 from channel 1 at the camera's frame rate" */
gchar *camera_summary(const CameraOptions *options);

/* A user and password for a server's clients. */
struct Credentials {
  gchar *user = nullptr;
  gchar *password = nullptr;

  ~Credentials();
  bool given() const { return user != nullptr; }
};

/* Credentials from the first line "user:password" of `file` that is neither
 * empty nor a comment (with a warning when other users can read the file),
 * or, without a file, from the environment variables `user_variable` and
 * `password_variable` when either is set; none when neither is.  Never from
 * the command line, where every user of the machine reads them. */
gboolean read_credentials_from(const char *file, const char *user_variable,
                               const char *password_variable, Credentials *out, GError **error);

/* 127.0.0.1, ::1 and the rest of 127/8; names count as reaching further. */
bool address_is_loopback(const char *address);

/* Parses argv for a program's own option `entries`, the camera's (into
 * `camera`) and GStreamer's, with `summary` for --help; on a bad option or a
 * leftover argument prints the problem and a hint to --help, and exits with
 * status 2.  Standard output is line-buffered from then on, so that each
 * line reaches a pipe as it is printed. */
void parse_program_options(const GOptionEntry *entries, CameraOptions *camera,
                           const char *summary, int *argc, char ***argv);

/* Prints "PROGRAM: message" on stderr and exits with status 2 (bad usage). */
[[noreturn]] void usage_error(const char *format, ...) G_GNUC_PRINTF(1, 2);

/* Prints "PROGRAM: WHAT: text (kelm-error-code N)" on stderr for an error
 * message; the code is the camera library's, when the message carries one. */
void print_camera_error(const char *what, GstMessage *error_message);
