/* kelm-recorder: records the camera into parts of a fixed length, keeps the
 * newest few, and takes JPEG snapshots while it records.
 *
 * Parts: the recorder asks the camera for a key frame at every whole second
 * after the first frame (an upstream force-key-unit event for half a frame
 * before it, so that the first frame at that second answers it, whatever
 * the camera's own key-frame interval; kelmsrc asks the camera nothing when
 * the camera's own key frame falls there), and splitmuxsink cuts on the key
 * frame at each part's start: its limit is the part length plus half a
 * frame, so that capture jitter never makes it cut a GOP early.  Parts start
 * at whole multiples of --part-seconds after the first frame and do not
 * drift.
 *
 * Nothing lost: MP4 parts are fragmented (a fragment every half second, the index
 * written as it goes), Matroska parts (--container mkv) are written cluster
 * by cluster; the file is written without buffering in this process and
 * flushed to the disk once a second, and splitmuxsink holds back no more
 * than the GOP it is gathering, a second at most.  After SIGKILL or a power cut every
 * part is readable up to its last second or so.  A camera fault ends the
 * stream: the part being written is finished, then the program exits 1.
 *
 * The settings are tried on the camera before the first part is opened: a
 * refused one is reported and leaves no file.  A camera that stops giving
 * frames is reported (kelmsrc posts a warning after a second without one,
 * and a message when they come again), and a status line shows how the
 * recording goes: on a terminal redrawn every second, otherwise printed
 * every --status-seconds.
 *
 * A snapshot (SIGUSR1, or "s" and Enter on the terminal) comes from a
 * second, short-lived kelmsrc on the same channel in JPEG snapshot mode;
 * the recording does not stop.
 *
 * SIGINT, SIGTERM or "q" end the recording: the pipeline gets EOS first, so
 * the last part is finished, then the program exits 0. */
#include <gst/gst.h>
#include <gst/video/video-event.h>
#include <glib-unix.h>
#include <glib/gstdio.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>

#include "camera-options.h"

namespace {

/* Time the pipeline gets to finish the last part after EOS. */
constexpr guint kStopTimeoutSeconds = 10;
/* Time the camera gets to give the first frame of the settings check. */
constexpr guint kCheckTimeoutSeconds = 10;
/* MP4 fragment length: what a SIGKILL or power cut may lose, with the
 * flush to the disk once a second. */
constexpr guint kFragmentMs = 500;

struct Container {
  const char *name;      /* --container value */
  const char *extension; /* of the part files */
  const char *muxer;     /* element factory */
};

constexpr Container kContainers[] = {
    {"mp4", "mp4", "mp4mux"},
    {"mkv", "mkv", "matroskamux"},
};

struct RecorderOptions {
  gchar *dir = nullptr;
  gint part_seconds = 60;
  gint max_parts = 0;
  gchar *container = nullptr;
  gint status_seconds = 10;

  ~RecorderOptions() {
    g_free(dir);
    g_free(container);
  }
};

/* A key frame every second, asked for from the camera's streaming thread
 * (a pad probe on kelmsrc's source pad): parts start on one, and
 * splitmuxsink holds back what it has of the current GOP until the next key
 * frame, which bounds what a crash loses. */
struct Cuts {
  GstClockTime period = 0;                  /* frame period of the caps; 0 = not known */
  GstClockTime first = GST_CLOCK_TIME_NONE; /* running time of the first frame */
  guint64 asked = 0;                        /* seconds whose key frame was asked for */
  GstSegment segment;
};

struct Recorder {
  RecorderOptions options;
  CameraOptions camera;
  const Container *container = nullptr;
  GMainLoop *loop = nullptr;
  GstElement *pipeline = nullptr;
  GstElement *sink = nullptr;
  GstElement *snapshot = nullptr; /* the snapshot pipeline while one runs */
  gchar *snapshot_path = nullptr;
  gchar *prefix = nullptr;       /* DIR/kelm-YYYYmmdd-HHMMSS */
  std::mutex parts_lock;         /* parts and begun: the streaming thread adds */
  std::deque<std::string> parts; /* files of this run still on disk, oldest first */
  guint begun = 0;
  guint synced_parts = 0; /* parts whose directory entry was flushed */
  Cuts cuts;
  std::atomic<guint64> frames{0}, bytes{0};
  guint64 frames_at_status = 0;
  gint64 started_us = 0, status_us = 0;
  bool on_terminal = false;
  bool status_shown = false; /* a status line is on the terminal */
  bool stopping = false;
  bool failed = false; /* a camera error: finishing the part, then exit 1 */
  int status = 0;

  ~Recorder() { g_free(prefix); }
};

/* ---- Status and flushing --------------------------------------------------- */

/* Clears the status line off the terminal before other output. */
void clear_status(Recorder *r) {
  if (!r->status_shown) return;
  g_printerr("\r\033[K");
  r->status_shown = false;
}

void print_status(Recorder *r) {
  const gint64 now = g_get_monotonic_time();
  const guint64 frames = r->frames.load();
  const double interval = (now - r->status_us) / 1e6;
  const double fps = interval > 0 ? (frames - r->frames_at_status) / interval : 0;
  r->frames_at_status = frames;
  r->status_us = now;
  const gint64 elapsed = (now - r->started_us) / G_USEC_PER_SEC;
  guint begun;
  {
    std::lock_guard<std::mutex> hold(r->parts_lock);
    begun = r->begun;
  }
  g_autofree gchar *line = g_strdup_printf(
      "%02" G_GINT64_FORMAT ":%02" G_GINT64_FORMAT ":%02" G_GINT64_FORMAT
      " recorded, %u parts, %.1f MB, %.1f fps",
      elapsed / 3600, elapsed / 60 % 60, elapsed % 60, begun, r->bytes.load() / 1e6, fps);
  if (r->on_terminal) {
    g_printerr("\r\033[K%s", line);
    r->status_shown = true;
  } else {
    g_printerr("status: %s\n", line);
  }
}

/* Flushes what was written of the current part (and, once per part, the
 * directory that holds it) to the disk. */
void flush_to_disk(Recorder *r) {
  std::string current;
  guint begun;
  {
    std::lock_guard<std::mutex> hold(r->parts_lock);
    if (r->parts.empty()) return;
    current = r->parts.back();
    begun = r->begun;
  }
  const int fd = g_open(current.c_str(), O_RDONLY, 0);
  if (fd >= 0) {
    fdatasync(fd);
    close(fd);
  }
  if (r->synced_parts == begun) return;
  const int dir = g_open(r->options.dir, O_RDONLY | O_DIRECTORY, 0);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  r->synced_parts = begun;
}

gboolean on_second(gpointer data) {
  auto *r = static_cast<Recorder *>(data);
  flush_to_disk(r);
  const gint64 now = g_get_monotonic_time();
  if (r->on_terminal ||
      (r->options.status_seconds > 0 &&
       now - r->status_us >= gint64(r->options.status_seconds) * G_USEC_PER_SEC - 100000))
    print_status(r);
  return G_SOURCE_CONTINUE;
}

/* ---- Parts ------------------------------------------------------------------ */

/* splitmuxsink asks for the name of each new part; the oldest part of this
 * run goes once more than --max-parts would be on disk.  Runs on the
 * streaming thread. */
gchar *on_format_location(GstElement *, guint fragment_id, gpointer data) {
  auto *r = static_cast<Recorder *>(data);
  gchar *path = g_strdup_printf("%s-%05u.%s", r->prefix, fragment_id, r->container->extension);
  std::lock_guard<std::mutex> hold(r->parts_lock);
  g_print("part %s\n", path);
  r->parts.emplace_back(path);
  ++r->begun;
  while (r->options.max_parts > 0 && r->parts.size() > static_cast<size_t>(r->options.max_parts)) {
    if (g_unlink(r->parts.front().c_str()) == 0) g_print("deleted %s\n", r->parts.front().c_str());
    r->parts.pop_front();
  }
  return path;
}

/* Every buffer and event leaving kelmsrc: counts frames and bytes, and asks
 * for the key frame of the next whole second once the one before began. */
GstPadProbeReturn on_camera_output(GstPad *pad, GstPadProbeInfo *info, gpointer data) {
  auto *r = static_cast<Recorder *>(data);
  Cuts &c = r->cuts;
  if (info->type & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
    GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) == GST_EVENT_SEGMENT) {
      gst_event_copy_segment(event, &c.segment);
    } else if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
      GstCaps *caps;
      gst_event_parse_caps(event, &caps);
      gint num = 0, den = 1;
      if (gst_structure_get_fraction(gst_caps_get_structure(caps, 0), "framerate", &num, &den) &&
          num > 0)
        c.period = gst_util_uint64_scale_int(GST_SECOND, den, num);
      /* Capture jitter must not make splitmuxsink cut a GOP early. */
      g_object_set(r->sink, "max-size-time",
                   guint64(r->options.part_seconds * GST_SECOND + c.period / 2), nullptr);
    }
    return GST_PAD_PROBE_OK;
  }
  GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  r->frames++;
  r->bytes += gst_buffer_get_size(buffer);
  const GstClockTime running =
      gst_segment_to_running_time(&c.segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
  if (!GST_CLOCK_TIME_IS_VALID(running)) return GST_PAD_PROBE_OK;
  if (!GST_CLOCK_TIME_IS_VALID(c.first)) c.first = running;
  /* Half a frame ahead: the frame at the whole second is the first at the
   * time asked for, whichever side of it capture jitter puts it. */
  const GstClockTime next = c.first + (c.asked + 1) * GST_SECOND;
  if (running + GST_SECOND < next) return GST_PAD_PROBE_OK;
  ++c.asked;
  gst_pad_send_event(
      pad, gst_video_event_new_upstream_force_key_unit(next - c.period / 2, TRUE, guint(c.asked)));
  return GST_PAD_PROBE_OK;
}

/* ---- Snapshots -------------------------------------------------------------- */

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
    clear_status(r);
    g_print("snapshot %s\n", r->snapshot_path);
    stop_snapshot(r);
    return G_SOURCE_REMOVE;
  }
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    clear_status(r);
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
    clear_status(r);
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
    clear_status(r);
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

/* ---- Stopping ----------------------------------------------------------------- */

gboolean on_stop_timeout(gpointer data) {
  auto *r = static_cast<Recorder *>(data);
  clear_status(r);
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
  clear_status(r);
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

/* Warnings and messages of the camera (a stall and its end) as they come. */
void print_camera_notice(Recorder *r, GstMessage *message) {
  g_autoptr(GError) error = nullptr;
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_WARNING)
    gst_message_parse_warning(message, &error, nullptr);
  else
    gst_message_parse_info(message, &error, nullptr);
  clear_status(r);
  g_print("%s %s\n", GST_MESSAGE_TYPE(message) == GST_MESSAGE_WARNING ? "warning" : "notice",
          error->message);
}

gboolean on_bus(GstBus *, GstMessage *message, gpointer data) {
  auto *r = static_cast<Recorder *>(data);
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_EOS: g_main_loop_quit(r->loop); break;
    case GST_MESSAGE_ERROR:
      /* The first says why; GstBaseSrc's "Internal data stream error"
       * follows the camera's. */
      if (r->failed) break;
      clear_status(r);
      print_camera_error("recording failed", message);
      r->status = 1;
      /* The camera's stream ended: kelmsrc sends EOS, and splitmuxsink
       * finishes the part before the pipeline posts it.  Any other error
       * stops here, once the part had its time. */
      r->failed = true;
      if (!r->stopping) {
        r->stopping = true;
        g_timeout_add_seconds(kStopTimeoutSeconds, on_stop_timeout, r);
      }
      break;
    case GST_MESSAGE_WARNING:
    case GST_MESSAGE_INFO: print_camera_notice(r, message); break;
    case GST_MESSAGE_ELEMENT: {
      const GstStructure *s = gst_message_get_structure(message);
      if (gst_structure_has_name(s, "splitmuxsink-fragment-closed")) {
        clear_status(r);
        g_print("finished %s\n", gst_structure_get_string(s, "location"));
      }
      break;
    }
    default: break;
  }
  return G_SOURCE_CONTINUE;
}

/* ---- Settings check ------------------------------------------------------------ */

/* Runs the camera's source with the settings until its first frame: a
 * refused setting is reported here, before a part file exists. */
gboolean check_settings(const gchar *source) {
  g_autofree gchar *description = g_strdup_printf("%s ! fakesink num-buffers=1", source);
  g_autoptr(GError) error = nullptr;
  g_autoptr(GstElement) check = gst_parse_launch(description, &error);
  if (!check || error) {
    g_printerr("%s: %s\n", g_get_prgname(), error->message);
    return FALSE;
  }
  g_autoptr(GstBus) bus = gst_element_get_bus(check);
  gst_element_set_state(check, GST_STATE_PLAYING);
  g_autoptr(GstMessage) message =
      gst_bus_timed_pop_filtered(bus, kCheckTimeoutSeconds * GST_SECOND,
                                 static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  gst_element_set_state(check, GST_STATE_NULL);
  if (message && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS) return TRUE;
  if (message)
    print_camera_error("recording not started", message);
  else
    g_printerr("%s: recording not started: no frame from the camera within %u s\n", g_get_prgname(),
               kCheckTimeoutSeconds);
  return FALSE;
}

/* Parts that hold nothing (a pipeline that failed as it began) go. */
void remove_empty_parts(Recorder *r) {
  std::lock_guard<std::mutex> hold(r->parts_lock);
  for (const std::string &path : r->parts) {
    GStatBuf st;
    if (g_stat(path.c_str(), &st) == 0 && st.st_size == 0 && g_unlink(path.c_str()) == 0)
      g_print("removed empty %s\n", path.c_str());
  }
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
      {"container", 0, 0, G_OPTION_ARG_STRING, &o.container,
       "mp4 (fragmented) or mkv (default mp4)", "FORMAT"},
      {"status-seconds", 0, 0, G_OPTION_ARG_INT, &o.status_seconds,
       "Seconds between status lines when not on a terminal (default 10, 0: none)", "SECONDS"},
      {},
  };
  parse_program_options(
      entries, &r.camera,
      "Records the camera into parts of --part-seconds each, named\n"
      "kelm-DATE-TIME-NNNNN.mp4 (or .mkv), readable up to their last second\n"
      "or so whatever ends the recording, and takes a JPEG snapshot on SIGUSR1\n"
      "or on \"s\" and Enter while recording. SIGINT, SIGTERM or \"q\" and Enter\n"
      "finish the part being written and stop.",
      &argc, &argv);

  {
    g_autoptr(GError) error = nullptr;
    if (!camera_options_check(&r.camera, &error)) usage_error("%s", error->message);
  }
  if (o.part_seconds < 1) usage_error("--part-seconds must be at least 1, not %d", o.part_seconds);
  if (o.max_parts < 0) usage_error("--max-parts must not be negative, not %d", o.max_parts);
  if (o.status_seconds < 0)
    usage_error("--status-seconds must not be negative, not %d", o.status_seconds);
  const char *container = o.container ? o.container : "mp4";
  for (const Container &c : kContainers)
    if (g_str_equal(c.name, container)) r.container = &c;
  if (!r.container) usage_error("--container must be mp4 or mkv, not \"%s\"", container);
  if (!o.dir) o.dir = g_strdup(".");
  if (g_mkdir_with_parents(o.dir, 0755) != 0 || g_access(o.dir, W_OK) != 0)
    usage_error("cannot write into %s: %s", o.dir, g_strerror(errno));

  g_autoptr(GDateTime) start = g_date_time_new_now_local();
  g_autofree gchar *stamp = g_date_time_format(start, "kelm-%Y%m%d-%H%M%S");
  r.prefix = g_build_filename(o.dir, stamp, nullptr);

  g_autofree gchar *source = camera_source_description(&r.camera, "name=camera");
  if (!check_settings(source)) return 1;

  /* splitmuxsink's own key-frame requests stay off: the recorder asks for
   * the frame at each part's start itself.  Its muxer and file sink are
   * given before its pad is linked, which makes them. */
  g_autofree gchar *description =
      g_strdup_printf("%s ! %s name=parse", source, r.camera.codec->parse);
  g_autoptr(GError) error = nullptr;
  r.pipeline = gst_parse_launch(description, &error);
  r.sink = gst_element_factory_make("splitmuxsink", "sink");
  GstElement *muxer = gst_element_factory_make(r.container->muxer, nullptr);
  GstElement *file = gst_element_factory_make("filesink", nullptr);
  if (!r.pipeline || error || !r.sink || !muxer || !file) {
    g_printerr("%s: %s\n", g_get_prgname(),
               error ? error->message : "GStreamer's splitmuxsink, muxer or filesink is missing");
    for (GstElement *e : {r.pipeline, r.sink, muxer, file})
      if (e) gst_object_unref(gst_object_ref_sink(e));
    return 1;
  }
  /* Fragments as it goes (MP4; Matroska writes clusters anyway), written
   * without a buffer in this process. */
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(muxer), "fragment-duration"))
    g_object_set(muxer, "fragment-duration", kFragmentMs, nullptr);
  gst_util_set_object_arg(G_OBJECT(file), "buffer-mode", "unbuffered");
  g_object_set(r.sink, "muxer", muxer, "sink", file, nullptr);
  gst_object_ref(r.sink);
  gst_bin_add(GST_BIN(r.pipeline), r.sink);
  {
    g_autoptr(GstElement) parse = gst_bin_get_by_name(GST_BIN(r.pipeline), "parse");
    gst_element_link(parse, r.sink);
  }
  gst_segment_init(&r.cuts.segment, GST_FORMAT_TIME);
  g_object_set(r.sink, "max-size-time", static_cast<guint64>(o.part_seconds) * GST_SECOND, nullptr);
  g_signal_connect(r.sink, "format-location", G_CALLBACK(on_format_location), &r);
  {
    g_autoptr(GstElement) camera = gst_bin_get_by_name(GST_BIN(r.pipeline), "camera");
    g_autoptr(GstPad) pad = gst_element_get_static_pad(camera, "src");
    gst_pad_add_probe(
        pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
        on_camera_output, &r, nullptr);
  }

  r.loop = g_main_loop_new(nullptr, FALSE);
  g_autoptr(GstBus) bus = gst_element_get_bus(r.pipeline);
  gst_bus_add_watch(bus, on_bus, &r);
  g_unix_signal_add(SIGINT, on_stop_signal, &r);
  g_unix_signal_add(SIGTERM, on_stop_signal, &r);
  g_unix_signal_add(SIGUSR1, on_snapshot_signal, &r);
  GIOChannel *input = g_io_channel_unix_new(fileno(stdin));
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_key, &r);
  g_io_channel_unref(input);
  r.on_terminal = isatty(fileno(stderr));
  r.started_us = r.status_us = g_get_monotonic_time();
  g_timeout_add_seconds(1, on_second, &r);

  g_autofree gchar *summary = camera_summary(&r.camera);
  g_autofree gchar *kept =
      o.max_parts > 0 ? g_strdup_printf("the newest %d parts", o.max_parts) : g_strdup("all parts");
  g_print("recording %s into %s-NNNNN.%s, %d s per part, keeping %s\n", summary, r.prefix,
          r.container->extension, o.part_seconds, kept);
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

  clear_status(&r);
  stop_snapshot(&r);
  gst_element_set_state(r.pipeline, GST_STATE_NULL);
  remove_empty_parts(&r);
  gst_bus_remove_watch(bus);
  gst_object_unref(r.sink);
  gst_object_unref(r.pipeline);
  g_main_loop_unref(r.loop);
  if (r.status == 0) g_print("stopped\n");
  return r.status;
}
