/*
 * Runs GStreamer pipelines for tests and turns what comes out of them into values a test can
 * compare. A description, for instance from decoding_pipeline, goes to Pipeline::launch;
 * pull_pictures then takes samples from the appsink, and read_picture reduces each to size, rate,
 * PTS and frame number for in_order and median_spacing to judge. BufferTap records encoded or
 * decoded buffers on the streaming thread, under a mutex because the test thread reads the same
 * list. ffprobe and TempDir serve tests that write files. launch has to succeed before element,
 * pull or wait_end, which use pipeline_ unchecked.
 */
#include "e2e-test.h"

#include <glib/gstdio.h>
#include <gst/video/video.h>

#include <algorithm>
#include <sstream>

#include "encoder.h"

namespace e2e {

// An earlier pipeline is stopped first, so one object can be launched repeatedly. After a failure
// past parsing, pipeline_ stays set until the next stop() or the destructor releases it.
bool Pipeline::launch(const std::string &description, std::string &error) {
  stop();
  g_autoptr(GError) err = nullptr;
  pipeline_ = gst_parse_launch(description.c_str(), &err);
  if (!pipeline_) {
    error = "gst_parse_launch: " + std::string(err ? err->message : "failed");
    return false;
  }
  if (err) { /* a recoverable parse problem, e.g. a missing property */
    error = "gst_parse_launch: " + std::string(err->message);
    return false;
  }
  // Only an immediate refusal shows here. The change may still be under way on return, and later
  // errors arrive on the bus, where wait_end finds them.
  if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    error = "the pipeline refused PLAYING";
    return false;
  }
  return true;
}

void Pipeline::stop() {
  if (!pipeline_) return;
  // GStreamer requires the NULL state before the last reference goes. Clearing the pointer
  // afterwards makes a second stop() return at once.
  gst_element_set_state(pipeline_, GST_STATE_NULL);
  gst_clear_object(&pipeline_);
}

GstElement *Pipeline::element(const char *name) const {
  GstElement *e = gst_bin_get_by_name(GST_BIN(pipeline_), name);
  if (e) gst_object_unref(e); /* the pipeline keeps it */
  return e;
}

// The caller owns the returned sample. Null also covers a pipeline without an element named
// "sink".
GstSample *Pipeline::pull() const {
  GstElement *sink = element("sink");
  return sink ? gst_app_sink_try_pull_sample(GST_APP_SINK(sink), kWait) : nullptr;
}

GstMessage *Pipeline::wait_end() const {
  g_autoptr(GstBus) bus = gst_element_get_bus(pipeline_);
  return gst_bus_timed_pop_filtered(bus, kWait,
                                    GstMessageType(GST_MESSAGE_ERROR | GST_MESSAGE_EOS));
}

// An empty parse or decode drops its stage together with the separator, so raw caps lead straight
// to "identity name=feed ! videoconvert". With sync=false the sink hands over pictures without
// waiting for the clock.
std::string decoding_pipeline(const std::string &source, const std::string &caps, const char *parse,
                              const char *decode) {
  std::string d = source + " ! " + caps + " ! ";
  if (*parse) d += std::string(parse) + " ! ";
  d += "identity name=feed ! ";
  if (*decode) d += std::string(decode) + " ! ";
  return d + "videoconvert ! video/x-raw,format=I420 ! appsink name=sink sync=false";
}

bool read_picture(GstSample *sample, Picture &out) {
  GstVideoInfo info;
  GstCaps *caps = gst_sample_get_caps(sample);
  GstBuffer *buffer = gst_sample_get_buffer(sample);
  if (!caps || !buffer || !gst_video_info_from_caps(&info, caps) ||
      GST_VIDEO_INFO_FORMAT(&info) != GST_VIDEO_FORMAT_I420)
    return false;
  GstVideoFrame frame;
  if (!gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ)) return false;
  out.width = GST_VIDEO_INFO_WIDTH(&info);
  out.height = GST_VIDEO_INFO_HEIGHT(&info);
  out.fps_n = GST_VIDEO_INFO_FPS_N(&info);
  out.fps_d = GST_VIDEO_INFO_FPS_D(&info);
  // The number is read from plane 0, the luma, using the mapped stride because rows may be padded.
  // It has to happen before the unmap.
  out.number = kelmsim::scene_read_number(
      static_cast<const uint8_t *>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)), out.width, out.height,
      GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0));
  out.pts = GST_BUFFER_PTS(buffer);
  gst_video_frame_unmap(&frame);
  return true;
}

// Appends to `out`, so several calls can build one sequence. The error's index counts what is
// already there: with 10 pictures held, the first failure is "picture 10". Pictures pulled before
// a failure stay in `out`.
bool pull_pictures(const Pipeline &p, int n, std::vector<Picture> &out, std::string &error) {
  for (int i = 0; i < n; ++i) {
    g_autoptr(GstSample) sample = p.pull();
    Picture pic;
    if (!sample || !read_picture(sample, pic)) {
      error = "picture " + std::to_string(out.size()) + (sample ? " is unreadable" : " never came");
      return false;
    }
    out.push_back(pic);
  }
  return true;
}

std::string numbers_of(const std::vector<Picture> &pictures) {
  std::ostringstream s;
  for (const Picture &p : pictures) s << p.number << ' ';
  return s.str();
}

bool in_order(const std::vector<Picture> &pictures, size_t camera_drops, size_t max_irregular) {
  // The first picture is the baseline for all later steps, so it must be readable.
  if (pictures.empty() || pictures.front().number < 0) return false;
  int64_t previous = pictures.front().number;
  size_t previous_index = 0, skipped = 0, irregular = 0;
  for (size_t i = 1; i < pictures.size(); ++i) {
    const int64_t n = pictures[i].number;
    if (n < 0) {
      ++irregular;
      continue;
    }
    if (n < previous) return false;
    if (n == previous) { /* a repeated picture stands in for the next */
      ++irregular;
      continue;
    }
    // Compares the advance in frame numbers with the advance in positions since the last new
    // number. For 0, 1, 4 the last step is 3 over 1 slot, so 2 were skipped. For 0, -1, 2 it is 2
    // over 2 slots: nothing skipped, one irregular.
    const size_t step = size_t(n - previous), slots = i - previous_index;
    if (step > slots) skipped += step - slots;
    /* step < slots: the unreadable pictures between were repeats, counted. */
    previous = n;
    previous_index = i;
  }
  return skipped <= camera_drops && irregular <= max_irregular;
}

bool in_order(const std::vector<Picture> &pictures) {
  const KelmSimCounters c = counters();
  return in_order(pictures, c.dropped_frames + c.missed_captures);
}

/* ---- BufferTap --------------------------------------------------------------- */

namespace {

/* Whether Annex B bytes hold a NAL unit of the type (3- or 4-byte start
 * codes alike: the type follows 00 00 01). */
bool has_nal(const guint8 *data, gsize size, int type, bool h265) {
  // The bound keeps the header byte at i + 3 inside the data; fewer than 4 bytes never enter the
  // loop.
  for (gsize i = 0; i + 3 < size; ++i) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
    const guint8 header = data[i + 3];
    // H.264 keeps the type in the low five bits, H.265 in the six bits above the lowest: 0x67
    // gives 7, and 0x42 gives 33.
    const int t = h265 ? (header >> 1) & 0x3f : header & 0x1f;
    if (t == type) return true;
  }
  return false;
}

} /* namespace */

BufferTap::BufferTap(GstElement *element, int parameter_set_nal, bool h265)
    : pad_(gst_element_get_static_pad(element, "src")), nal_(parameter_set_nal), h265_(h265) {
  // The probe holds a bare `this`, so the tap must stay at its address until the destructor
  // removes the probe.
  id_ = gst_pad_add_probe(pad_, GST_PAD_PROBE_TYPE_BUFFER, &BufferTap::probe, this, nullptr);
}

BufferTap::~BufferTap() {
  gst_pad_remove_probe(pad_, id_);
  gst_object_unref(pad_);
}

GstPadProbeReturn BufferTap::probe(GstPad *, GstPadProbeInfo *info, gpointer data) {
  auto *self = static_cast<BufferTap *>(data);
  GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  SeenBuffer seen;
  seen.delta = GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
  seen.size = gst_buffer_get_size(buffer);
  if (self->nal_ >= 0) {
    GstMapInfo map;
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      seen.has_parameter_set = has_nal(map.data, map.size, self->nal_, self->h265_);
      gst_buffer_unmap(buffer, &map);
    }
  }
  // The scan above runs unlocked, so readers wait only for the append. A buffer that cannot be
  // mapped is still recorded, with has_parameter_set false.
  std::lock_guard<std::mutex> guard(self->lock_);
  self->seen_.push_back(seen);
  return GST_PAD_PROBE_OK;
}

std::vector<SeenBuffer> BufferTap::seen() const {
  std::lock_guard<std::mutex> guard(lock_);
  return seen_;
}

size_t BufferTap::count() const {
  std::lock_guard<std::mutex> guard(lock_);
  return seen_.size();
}

// Key frames are left out of both sum and count: a key of 900 bytes and deltas of 100 and 300 give
// 200. `to` is clipped to the list, and no delta gives 0.
double mean_delta_size(const std::vector<SeenBuffer> &seen, size_t from, size_t to) {
  double sum = 0;
  size_t n = 0;
  for (size_t i = from; i < std::min(to, seen.size()); ++i) {
    if (!seen[i].delta) continue;
    sum += double(seen[i].size);
    ++n;
  }
  return n ? sum / double(n) : 0.0;
}

GstClockTime median_spacing(const std::vector<Picture> &pictures, size_t from, size_t to) {
  std::vector<GstClockTime> d;
  // Starting at from + 1 keeps both pictures of each difference inside the range; fewer than two
  // pictures give 0.
  for (size_t i = from + 1; i < std::min(to, pictures.size()); ++i)
    d.push_back(pictures[i].pts - pictures[i - 1].pts);
  if (d.empty()) return 0;
  // A partial sort suffices to place the middle element. With 4 differences index 2 is taken, the
  // upper of the two middle ones.
  std::nth_element(d.begin(), d.begin() + d.size() / 2, d.end());
  return d[d.size() / 2];
}

/* ---- ffprobe ----------------------------------------------------------------- */

bool ffprobe(const std::string &path, ProbeResult &out, std::string &error) {
  /* `timeout` bounds the run: a stuck ffprobe fails the test, never hangs it. */
  const gchar *argv[] = {"timeout",       "60",
                         "ffprobe",       "-v",
                         "error",         "-select_streams",
                         "v:0",           "-count_frames",
                         "-show_entries", "stream=codec_name,width,height,nb_read_frames",
                         "-of",           "default=noprint_wrappers=1",
                         path.c_str(),    nullptr};
  g_autofree gchar *standard_output = nullptr;
  g_autofree gchar *standard_error = nullptr;
  gint status = 0;
  g_autoptr(GError) err = nullptr;
  if (!g_spawn_sync(nullptr, const_cast<gchar **>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                    nullptr, &standard_output, &standard_error, &status, &err)) {
    error = std::string("cannot run ffprobe: ") + err->message;
    return false;
  }
  // A spawn that worked can still end badly: when `timeout` stops ffprobe, its nonzero exit status
  // lands here.
  if (!g_spawn_check_wait_status(status, &err)) {
    error = std::string("ffprobe: ") + err->message + ": " + (standard_error ? standard_error : "");
    return false;
  }
  std::istringstream lines(standard_output ? standard_output : "");
  for (std::string line; std::getline(lines, line);) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "codec_name")
      out.codec = value;
    else if (key == "width")
      out.width = std::atoi(value.c_str());
    else if (key == "height")
      out.height = std::atoi(value.c_str());
    else if (key == "nb_read_frames")
      out.frames = std::atoi(value.c_str());
  }
  // ffprobe can exit with success and list no video stream, so a missing codec_name decides. `out`
  // should come in fresh, since an old codec would satisfy this check.
  if (out.codec.empty()) {
    error = "ffprobe found no video stream: " + std::string(standard_output ? standard_output : "");
    return false;
  }
  return true;
}

/* ---- TempDir ------------------------------------------------------------------- */

TempDir::TempDir() {
  g_autofree gchar *dir = g_dir_make_tmp("kelm-e2e-XXXXXX", nullptr);
  // An empty path marks a failed creation and makes the destructor do nothing.
  path_ = dir ? dir : "";
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  // g_rmdir removes only an empty directory, so the files go first. The loop does not descend into
  // subdirectories.
  if (GDir *dir = g_dir_open(path_.c_str(), 0, nullptr)) {
    while (const gchar *name = g_dir_read_name(dir)) g_unlink(file(name).c_str());
    g_dir_close(dir);
  }
  g_rmdir(path_.c_str());
}

std::string TempDir::file(const std::string &name) const { return path_ + "/" + name; }

} /* namespace e2e */
