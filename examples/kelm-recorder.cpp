/* kelm-recorder: records the camera into MP4 parts of a fixed length, keeps
 * the newest few, and takes JPEG snapshots while it records.
 *
 * The parts are cut by splitmuxsink, which asks the camera for a key frame
 * where each part should end, so that parts are as long as asked even when
 * the camera's own key-frame interval is longer.  A snapshot (SIGUSR1, or
 * "s" and Enter on the terminal) comes from a second, short-lived kelmsrc on
 * the same channel in JPEG snapshot mode; the recording does not stop.
 *
 * SIGINT, SIGTERM or "q" end the recording: the pipeline gets EOS first, so
 * the last part is finished and readable, then the program exits 0. */
#include <gst/gst.h>
#include <glib-unix.h>
#include <glib/gstdio.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <string>

#include "camera-options.h"

namespace {

/* Time the pipeline gets to finish the last part after EOS. */
constexpr guint kStopTimeoutSeconds = 10;

struct RecorderOptions {
  gchar *dir = nullptr;
  gint part_seconds = 60;
  gint max_parts = 0;

  ~RecorderOptions() { g_free(dir); }
};

struct Recorder {
  RecorderOptions options;
  CameraOptions camera;
  GMainLoop *loop = nullptr;
  GstElement *pipeline = nullptr;
  GstElement *snapshot = nullptr; /* the snapshot pipeline while one runs */
  gchar *snapshot_path = nullptr;
  gchar *prefix = nullptr;       /* DIR/kelm-YYYYmmdd-HHMMSS */
  std::deque<std::string> parts; /* files of this run still on disk, oldest first */
  bool stopping = false;
  int status = 0;
};

/* splitmuxsink asks for the name of each new part; the oldest part of this
 * run goes once more than --max-parts would be on disk.  Runs on the
 * streaming thread. */
gchar *on_format_location(GstElement *, guint fragment_id, gpointer data) {
  auto *r = static_cast<Recorder *>(data);
  gchar *path = g_strdup_printf("%s-%05u.mp4", r->prefix, fragment_id);
  g_print("part %s\n", path);
  r->parts.emplace_back(path);
  while (r->options.max_parts > 0 && r->parts.size() > static_cast<size_t>(r->options.max_parts)) {
    if (g_unlink(r->parts.front().c_str()) == 0) g_print("deleted %s\n", r->parts.front().c_str());
    r->parts.pop_front();
  }
  return path;
}

void stop_snapshot(Recorder *r) {
  if (!r->snapshot) return;
  gst_element_set_state(r->snapshot, GST_STATE_NULL);
  g_autoptr(GstBus) bus = gst_element_get_bus(r->snapshot);
  gst_bus_remove_watch(bus);
  g_clear_object(&r->snapshot);
  g_clear_pointer(&r->snapshot_path, g_free);
}

gboolean on_snapshot_bus(GstBus *, GstMessage *message, gpointer data) {
  auto *r = static_cast<Recorder *>(data);
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS) {
    g_print("snapshot %s\n", r->snapshot_path);
    stop_snapshot(r);
    return G_SOURCE_REMOVE;
  }
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    print_camera_error("snapshot failed", message);
    g_unlink(r->snapshot_path);
    stop_snapshot(r);
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

/* One JPEG from a second source on the same channel; "jpeg-snapshot" makes
 * it end the stream after one picture. */
void take_snapshot(Recorder *r) {
  if (r->stopping) return;
  if (r->snapshot) {
    g_printerr("%s: a snapshot is still being taken\n", g_get_prgname());
    return;
  }
  g_autoptr(GDateTime) now = g_date_time_new_now_local();
  g_autofree gchar *stamp = g_date_time_format(now, "%Y%m%d-%H%M%S");
  g_autofree gchar *name =
      g_strdup_printf("snapshot-%s-%03d.jpg", stamp, g_date_time_get_microsecond(now) / 1000);
  r->snapshot_path = g_build_filename(r->options.dir, name, nullptr);
  g_autofree gchar *description = g_strdup_printf(
      "kelmsrc channel=%d jpeg-snapshot=true ! image/jpeg,width=%d,height=%d ! filesink name=file",
      r->camera.channel, r->camera.width, r->camera.height);
  g_autoptr(GError) error = nullptr;
  r->snapshot = gst_parse_launch(description, &error);
  if (!r->snapshot) {
    g_printerr("%s: snapshot: %s\n", g_get_prgname(), error->message);
    g_clear_pointer(&r->snapshot_path, g_free);
    return;
  }
  g_autoptr(GstElement) file = gst_bin_get_by_name(GST_BIN(r->snapshot), "file");
  g_object_set(file, "location", r->snapshot_path, nullptr);
  g_autoptr(GstBus) bus = gst_element_get_bus(r->snapshot);
  gst_bus_add_watch(bus, on_snapshot_bus, r);
  gst_element_set_state(r->snapshot, GST_STATE_PLAYING);
}

gboolean on_stop_timeout(gpointer data) {
  auto *r = static_cast<Recorder *>(data);
  g_printerr("%s: the last part was not finished within %u s\n", g_get_prgname(),
             kStopTimeoutSeconds);
  r->status = 1;
  g_main_loop_quit(r->loop);
  return G_SOURCE_REMOVE;
}

/* EOS first: splitmuxsink then finishes the part it writes. */
void stop(Recorder *r) {
  if (r->stopping) return;
  r->stopping = true;
  g_print("stopping\n");
  stop_snapshot(r);
  gst_element_send_event(r->pipeline, gst_event_new_eos());
  g_timeout_add_seconds(kStopTimeoutSeconds, on_stop_timeout, r);
}

gboolean on_stop_signal(gpointer data) {
  stop(static_cast<Recorder *>(data));
  return G_SOURCE_CONTINUE;
}

gboolean on_snapshot_signal(gpointer data) {
  take_snapshot(static_cast<Recorder *>(data));
  return G_SOURCE_CONTINUE;
}

/* "s" takes a snapshot, "q" stops; the watch ends with the input. */
gboolean on_key(GIOChannel *channel, GIOCondition, gpointer data) {
  auto *r = static_cast<Recorder *>(data);
  g_autofree gchar *line = nullptr;
  if (g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL)
    return G_SOURCE_REMOVE;
  g_strstrip(line);
  if (g_str_equal(line, "s"))
    take_snapshot(r);
  else if (g_str_equal(line, "q"))
    stop(r);
  return G_SOURCE_CONTINUE;
}

gboolean on_bus(GstBus *, GstMessage *message, gpointer data) {
  auto *r = static_cast<Recorder *>(data);
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_EOS: g_main_loop_quit(r->loop); break;
    case GST_MESSAGE_ERROR:
      print_camera_error("recording failed", message);
      r->status = 1;
      g_main_loop_quit(r->loop);
      break;
    case GST_MESSAGE_ELEMENT: {
      const GstStructure *s = gst_message_get_structure(message);
      if (gst_structure_has_name(s, "splitmuxsink-fragment-closed"))
        g_print("finished %s\n", gst_structure_get_string(s, "location"));
      break;
    }
    default: break;
  }
  return G_SOURCE_CONTINUE;
}

} /* namespace */

int main(int argc, char **argv) {
  Recorder r;
  RecorderOptions &o = r.options;
  const GOptionEntry entries[] = {
      {"dir", 'd', 0, G_OPTION_ARG_FILENAME, &o.dir,
       "Directory of the parts and snapshots (default .)", "DIR"},
      {"part-seconds", 's', 0, G_OPTION_ARG_INT, &o.part_seconds,
       "Length of each part (default 60)", "SECONDS"},
      {"max-parts", 'n', 0, G_OPTION_ARG_INT, &o.max_parts,
       "Parts kept on disk, the oldest deleted first (default 0: all)", "N"},
      {},
  };
  g_autofree GOptionEntry *camera_entries = camera_option_entries(&r.camera);
  g_autoptr(GOptionContext) context = g_option_context_new(nullptr);
  g_option_context_set_summary(
      context,
      "Records the camera into MP4 parts of --part-seconds each, named\n"
      "kelm-DATE-TIME-NNNNN.mp4, and takes a JPEG snapshot on SIGUSR1 or on \"s\"\n"
      "and Enter while recording. SIGINT, SIGTERM or \"q\" and Enter finish the\n"
      "part being written and stop.");
  g_option_context_add_main_entries(context, entries, nullptr);
  g_option_context_add_main_entries(context, camera_entries, nullptr);
  g_option_context_add_group(context, gst_init_get_option_group());
  parse_command_line(context, &argc, &argv);
  setvbuf(stdout, nullptr, _IOLBF, 0);

  {
    g_autoptr(GError) error = nullptr;
    if (!camera_options_check(&r.camera, &error)) usage_error("%s", error->message);
  }
  if (o.part_seconds < 1) usage_error("--part-seconds must be at least 1, not %d", o.part_seconds);
  if (o.max_parts < 0) usage_error("--max-parts must not be negative, not %d", o.max_parts);
  if (!o.dir) o.dir = g_strdup(".");
  if (g_mkdir_with_parents(o.dir, 0755) != 0 || g_access(o.dir, W_OK) != 0)
    usage_error("cannot write into %s: %s", o.dir, g_strerror(errno));

  g_autoptr(GDateTime) start = g_date_time_new_now_local();
  g_autofree gchar *stamp = g_date_time_format(start, "kelm-%Y%m%d-%H%M%S");
  r.prefix = g_build_filename(o.dir, stamp, nullptr);

  g_autofree gchar *source = camera_source_description(&r.camera, nullptr);
  g_autofree gchar *description = g_strdup_printf(
      "%s ! %s ! splitmuxsink name=sink muxer-factory=mp4mux send-keyframe-requests=true", source,
      r.camera.codec->parse);
  g_autoptr(GError) error = nullptr;
  r.pipeline = gst_parse_launch(description, &error);
  if (!r.pipeline) {
    g_printerr("%s: %s\n", g_get_prgname(), error->message);
    return 1;
  }
  g_autoptr(GstElement) sink = gst_bin_get_by_name(GST_BIN(r.pipeline), "sink");
  g_object_set(sink, "max-size-time", static_cast<guint64>(o.part_seconds) * GST_SECOND, nullptr);
  g_signal_connect(sink, "format-location", G_CALLBACK(on_format_location), &r);

  r.loop = g_main_loop_new(nullptr, FALSE);
  g_autoptr(GstBus) bus = gst_element_get_bus(r.pipeline);
  gst_bus_add_watch(bus, on_bus, &r);
  g_unix_signal_add(SIGINT, on_stop_signal, &r);
  g_unix_signal_add(SIGTERM, on_stop_signal, &r);
  g_unix_signal_add(SIGUSR1, on_snapshot_signal, &r);
  GIOChannel *input = g_io_channel_unix_new(fileno(stdin));
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_key, &r);
  g_io_channel_unref(input);

  g_autofree gchar *summary = camera_summary(&r.camera);
  g_autofree gchar *kept =
      o.max_parts > 0 ? g_strdup_printf("the newest %d parts", o.max_parts) : g_strdup("all parts");
  g_print("recording %s into %s-NNNNN.mp4, %d s per part, keeping %s\n", summary, r.prefix,
          o.part_seconds, kept);
  if (gst_element_set_state(r.pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    g_autoptr(GstMessage) message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
    if (message)
      print_camera_error("recording failed", message);
    else
      g_printerr("%s: the pipeline did not start\n", g_get_prgname());
    r.status = 1;
  } else {
    g_main_loop_run(r.loop);
  }

  stop_snapshot(&r);
  gst_element_set_state(r.pipeline, GST_STATE_NULL);
  gst_bus_remove_watch(bus);
  gst_object_unref(r.pipeline);
  g_main_loop_unref(r.loop);
  g_free(r.prefix);
  if (r.status == 0) g_print("stopped\n");
  return r.status;
}
