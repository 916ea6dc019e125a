/* Frames per second of the simulated camera's encoders beside GStreamer's
 * own encoder elements, on the same pictures of the scene, in one run.
 *
 * Per codec and size the simulated camera renders and codes pictures back
 * to back, one picture in and its frame out, as its producer thread does;
 * the element gets the same pictures, rendered beforehand, through
 * appsrc ! ENCODER ! fakesink sync=false.  Frames per second of wall time
 * and CPU time (user + system, all threads of the process) per frame, from
 * the first picture given to the last frame out; an element that holds
 * pictures back is measured up to its end of stream.  Run it on the
 * cores the camera has:
 *
 *   taskset -c 0,1 ./build/bench/bench-encoders [--frames N] [--runs R]
 *                                              [--only h264,h265,av1,jpeg]
 *                                              [--sizes 480,720,1080]
 *                                              [--no-settings]
 *
 * A second table gives the camera alone at the largest size with each of
 * its settings changed from the defaults in turn (rate control, GOP, intra
 * refresh, signing, monochrome, H.264 profile, AV1 layers), on half as many
 * frames.
 *
 * Each figure is the best of R runs (fps highest, CPU lowest: the machine
 * may be shared).  libx265's threads (x265enc's as well as the camera's)
 * put themselves on every CPU of their NUMA node and at nice 10 as they
 * start, which would leave the cores given with taskset: every thread of
 * the benchmark is kept on the cores and at the priority it was started
 * with.  Not a test: nothing here passes or fails. */
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "encoder.h"
#include "kelm.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Size {
  const char *key;
  int width, height;
};
constexpr Size kSizes[] = {{"480", 640, 480}, {"720", 1280, 720}, {"1080", 1920, 1080}};

/* The simulated camera's defaults, and the element set up alike: the same
 * preset and latency, no B-frames, the same key-frame interval, and the
 * quality the camera's default compression gives. */
struct Codec {
  const char *key, *name;
  uint32_t format;
  const char *caps_format; /* raw format the element is fed */
  /* Element description for gst_parse_launch; %d is the quality. */
  const char *element;
  int best, worst; /* the camera's quality scale */
};
constexpr Codec kCodecs[] = {
    {"h264", "H.264", KELM_FORMAT_H264, "NV12",
     "x264enc speed-preset=superfast tune=zerolatency bframes=0 key-int-max=30 pass=qual "
     "quantizer=%d",
     10, 51},
    {"h265", "H.265", KELM_FORMAT_H265, "I420",
     "x265enc speed-preset=ultrafast tune=zerolatency key-int-max=30 "
     "option-string=crf=%d:bframes=0",
     10, 51},
    {"av1", "AV1", KELM_FORMAT_AV1, "I420",
     "av1enc usage-profile=realtime cpu-used=10 row-mt=true tile-columns=1 lag-in-frames=0 "
     "keyframe-max-dist=30 end-usage=q min-quantizer=%d max-quantizer=%d",
     10, 63},
    {"jpeg", "JPEG", KELM_FORMAT_JPEG, "NV12", "jpegenc quality=%d", 0, 0},
};

struct Figures {
  double fps = 0, cpu_ms = 0, bytes = 0;
  double slowest_ms = -1; /* the camera's slowest frame (wall time) */
  bool ok = false;
  std::string error;
};

/* Keeps the best of several runs. */
void keep_best(Figures &best, const Figures &run) {
  if (!run.ok) {
    if (!best.ok) best = run;
    return;
  }
  if (!best.ok) {
    best = run;
    return;
  }
  best.fps = std::max(best.fps, run.fps);
  best.cpu_ms = std::min(best.cpu_ms, run.cpu_ms);
  best.slowest_ms = std::min(best.slowest_ms, run.slowest_ms);
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

/* Wall and CPU time between two marks. */
struct Mark {
  Clock::time_point wall;
  double cpu;
  static Mark now() { return {Clock::now(), cpu_seconds()}; }
};

Figures figures(const Mark &a, const Mark &b, int frames, double bytes) {
  Figures f;
  const double wall = std::chrono::duration<double>(b.wall - a.wall).count();
  f.ok = frames > 0 && wall > 0;
  f.fps = f.ok ? frames / wall : 0;
  f.cpu_ms = f.ok ? 1000.0 * (b.cpu - a.cpu) / frames : 0;
  f.bytes = bytes;
  return f;
}

kelmsim::PictureConfig camera_config(const Codec &codec, const Size &size) {
  kelmsim::PictureConfig cfg;
  cfg.format = codec.format;
  cfg.width = size.width;
  cfg.height = size.height;
  return cfg;
}

/* The camera's producer: scene and encoder, frame after frame. */
Figures run_camera(const kelmsim::PictureConfig &cfg, int frames) {
  Figures failed;
  auto enc = kelmsim::make_encoder(cfg, failed.error);
  if (!enc) return failed;
  kelmsim::Picture pic;
  std::vector<kelmsim::EncodedFrame> out;
  size_t bytes = 0;
  double slowest = 0;
  const Mark start = Mark::now();
  for (int n = 0; n < frames; ++n) {
    const Clock::time_point begin = Clock::now();
    kelmsim::scene_render(cfg, uint64_t(n), pic);
    out.clear();
    if (!enc->encode(pic, false, out, failed.error)) return failed;
    if (out.empty()) {
      failed.error = "no frame for a picture";
      return failed;
    }
    for (const auto &e : out)
      for (const auto &c : e.chunks) bytes += c.size();
    slowest =
        std::max(slowest, std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
  }
  const Mark end = Mark::now();
  Figures f = figures(start, end, frames, double(bytes) / frames);
  f.slowest_ms = slowest;
  return f;
}

/* Pictures of the scene in the element's input format. */
std::vector<std::vector<uint8_t>> render_pictures(const Size &size, bool planar, int count) {
  kelmsim::PictureConfig cfg;
  cfg.width = size.width;
  cfg.height = size.height;
  std::vector<std::vector<uint8_t>> pictures;
  kelmsim::Picture pic;
  const size_t luma = size_t(size.width) * size.height, chroma = luma / 4;
  for (int n = 0; n < count; ++n) {
    kelmsim::scene_render(cfg, uint64_t(n), pic);
    if (planar) {
      std::vector<uint8_t> i420(luma + 2 * chroma);
      std::copy(pic.data.begin(), pic.data.begin() + luma, i420.begin());
      kelmsim::detail::split_chroma(pic, i420.data() + luma, i420.data() + luma + chroma);
      pictures.push_back(std::move(i420));
    } else {
      pictures.push_back(std::move(pic.data));
    }
  }
  return pictures;
}

struct SinkCount {
  int frames = 0;
  size_t bytes = 0;
  Mark last{};
};

void on_handoff(GstElement *, GstBuffer *buffer, GstPad *, gpointer data) {
  auto *count = static_cast<SinkCount *>(data);
  count->bytes += gst_buffer_get_size(buffer);
  count->last = Mark::now();
  count->frames++;
}

Figures run_element(const Codec &codec, const Size &size,
                    const std::vector<std::vector<uint8_t>> &pictures, int frames) {
  Figures f;
  const kelmsim::PictureConfig cfg = camera_config(codec, size);
  const int quality =
      codec.format == KELM_FORMAT_JPEG
          ? 100 - int(cfg.compression)
          : kelmsim::detail::compression_to_scale(cfg.compression, codec.best, codec.worst);
  char element[512];
  std::snprintf(element, sizeof element, codec.element, quality, quality);
  const std::string description = std::string("appsrc name=src format=time ! ") + element +
                                  " ! fakesink name=sink sync=false signal-handoffs=true";
  GError *err = nullptr;
  GstElement *pipeline = gst_parse_launch(description.c_str(), &err);
  if (!pipeline) {
    f.error = err ? err->message : "cannot build the pipeline";
    g_clear_error(&err);
    return f;
  }
  GstElement *src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  GstCaps *caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, codec.caps_format,
                                      "width", G_TYPE_INT, size.width, "height", G_TYPE_INT,
                                      size.height, "framerate", GST_TYPE_FRACTION, 30, 1, nullptr);
  g_object_set(src, "caps", caps, "max-buffers", guint64(4), "block", TRUE, nullptr);
  gst_caps_unref(caps);
  SinkCount count;
  g_signal_connect(sink, "handoff", G_CALLBACK(on_handoff), &count);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  const Mark start = Mark::now();
  for (int n = 0; n < frames; ++n) {
    const auto &p = pictures[size_t(n) % pictures.size()];
    GstBuffer *buf =
        gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, const_cast<uint8_t *>(p.data()),
                                    p.size(), 0, p.size(), nullptr, nullptr);
    GST_BUFFER_PTS(buf) = gst_util_uint64_scale(guint64(n), GST_SECOND, 30);
    GST_BUFFER_DURATION(buf) = gst_util_uint64_scale(1, GST_SECOND, 30);
    if (gst_app_src_push_buffer(GST_APP_SRC(src), buf) != GST_FLOW_OK) break;
  }
  gst_app_src_end_of_stream(GST_APP_SRC(src));
  GstBus *bus = gst_element_get_bus(pipeline);
  GstMessage *msg = gst_bus_timed_pop_filtered(bus, 600 * GST_SECOND,
                                               GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  if (!msg) {
    f.error = "no end of stream within 10 minutes";
  } else if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
    gst_message_parse_error(msg, &err, nullptr);
    f.error = err->message;
    g_clear_error(&err);
  } else if (count.frames != frames) {
    f.error = std::to_string(count.frames) + " frames out of " + std::to_string(frames);
  } else {
    f = figures(start, count.last, count.frames, double(count.bytes) / count.frames);
  }
  if (msg) gst_message_unref(msg);
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(src);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  return f;
}

/* Puts every thread of the process back on `cpus` and at `nice` every 20 ms
 * (libx265's threads move once, as they start; a scan takes some 0.1 ms). */
class CoreKeeper {
 public:
  CoreKeeper(const cpu_set_t &cpus, int nice)
      : cpus_(cpus), nice_(nice), thread_([this] { run(); }) {}
  ~CoreKeeper() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run() {
    while (!stop_) {
      for (pid_t tid : kelmsim::detail::thread_ids()) {
        cpu_set_t now;
        if (sched_getaffinity(tid, sizeof now, &now) == 0 && !CPU_EQUAL(&now, &cpus_))
          sched_setaffinity(tid, sizeof cpus_, &cpus_);
        if (getpriority(PRIO_PROCESS, id_t(tid)) > nice_)
          setpriority(PRIO_PROCESS, id_t(tid), nice_);
      }
      usleep(20000);
    }
  }
  const cpu_set_t cpus_;
  const int nice_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

/* A camera setting away from the defaults, and the codecs it applies to. */
struct Setting {
  const char *name;
  void (*apply)(kelmsim::PictureConfig &);
  bool (*applies)(uint32_t format);
};
bool any(uint32_t) { return true; }
bool coded(uint32_t f) { return f != KELM_FORMAT_JPEG; }
bool h26x(uint32_t f) { return f == KELM_FORMAT_H264 || f == KELM_FORMAT_H265; }
bool h264(uint32_t f) { return f == KELM_FORMAT_H264; }
bool av1(uint32_t f) { return f == KELM_FORMAT_AV1; }
const Setting kSettings[] = {
    {"defaults", [](kelmsim::PictureConfig &) {}, any},
    {"compression 0", [](kelmsim::PictureConfig &c) { c.compression = 0; }, any},
    {"compression 100", [](kelmsim::PictureConfig &c) { c.compression = 100; }, any},
    {"mbr 4 Mbit/s", [](kelmsim::PictureConfig &c) { c.rc_mode = 2, c.bitrate = 4000000; }, coded},
    {"abr 4 Mbit/s", [](kelmsim::PictureConfig &c) { c.rc_mode = 3, c.bitrate = 4000000; }, coded},
    {"gop 1 (all key)", [](kelmsim::PictureConfig &c) { c.gop_length = 1; }, coded},
    {"gop 300", [](kelmsim::PictureConfig &c) { c.gop_length = 300; }, coded},
    {"gdr 30", [](kelmsim::PictureConfig &c) { c.gdr = 30; }, h26x},
    {"sign", [](kelmsim::PictureConfig &c) { c.sign = true; }, h26x},
    {"monochrome", [](kelmsim::PictureConfig &c) { c.monochrome = true; }, any},
    {"profile baseline", [](kelmsim::PictureConfig &c) { c.h264_profile = 0; }, h264},
    {"profile high", [](kelmsim::PictureConfig &c) { c.h264_profile = 2; }, h264},
    {"layers", [](kelmsim::PictureConfig &c) { c.layers = true; }, av1},
};

bool listed(const std::string &list, const char *key) {
  if (list.empty()) return true;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    if (list.compare(start, end - start, key) == 0) return true;
    start = end + 1;
  }
  return false;
}

std::string element_name(const Codec &codec) {
  const char *space = std::strchr(codec.element, ' ');
  return std::string(codec.element,
                     space ? size_t(space - codec.element) : std::strlen(codec.element));
}

void print_cell(const Figures &f) {
  const bool slowest = f.slowest_ms >= 0;
  if (f.ok && slowest)
    std::printf(" %6.1f %7.2f %7.1f %8.0f", f.fps, f.cpu_ms, f.slowest_ms, f.bytes);
  else if (f.ok)
    std::printf(" %6.1f %7.2f %8.0f", f.fps, f.cpu_ms, f.bytes);
  else
    std::printf(" %-*s", slowest ? 31 : 23,
                ("failed: " + f.error).substr(0, slowest ? 31 : 23).c_str());
}

} /* namespace */

int main(int argc, char **argv) {
  gst_init(&argc, &argv);
  int frames = 300, runs = 3;
  bool settings = true;
  std::string only, sizes;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--frames" && has_value) {
      frames = std::max(2, std::atoi(argv[++i]));
    } else if (arg == "--runs" && has_value) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--only" && has_value) {
      only = argv[++i];
    } else if (arg == "--sizes" && has_value) {
      sizes = argv[++i];
    } else if (arg == "--no-settings") {
      settings = false;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--frames N] [--runs R] [--only h264,h265,av1,jpeg] [--sizes "
                   "480,720,1080] [--no-settings]\n",
                   argv[0]);
      return 2;
    }
  }
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const int cores = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
  const CoreKeeper keeper(cpus, getpriority(PRIO_PROCESS, 0));
  constexpr int kPictures = 60; /* rendered once per size, given in a loop */

  std::printf("Encoders on %d core%s, %d frames per row, best of %d run%s\n", cores,
              cores == 1 ? "" : "s", frames, runs, runs == 1 ? "" : "s");
  std::printf("%-6s %-10s | %-31s | %s\n", "", "", "camera (scene + encoder)",
              "GStreamer element, same pictures");
  std::printf("%-6s %-10s | %6s %7s %7s %8s | %-9s %6s %7s %8s\n", "codec", "size", "fps", "CPU ms",
              "max ms", "B/frame", "element", "fps", "CPU ms", "B/frame");
  for (const Size &size : kSizes) {
    if (!listed(sizes, size.key)) continue;
    std::vector<std::vector<uint8_t>> nv12, i420;
    for (const Codec &codec : kCodecs) {
      if (!listed(only, codec.key)) continue;
      const bool planar = std::strcmp(codec.caps_format, "I420") == 0;
      auto &pictures = planar ? i420 : nv12;
      if (pictures.empty()) pictures = render_pictures(size, planar, kPictures);
      Figures camera, element;
      for (int r = 0; r < runs; ++r) {
        keep_best(camera, run_camera(camera_config(codec, size), frames));
        keep_best(element, run_element(codec, size, pictures, frames));
      }
      char label[32];
      std::snprintf(label, sizeof label, "%dx%d", size.width, size.height);
      std::printf("%-6s %-10s |", codec.name, label);
      print_cell(camera);
      std::printf(" | %-9s", element_name(codec).c_str());
      print_cell(element);
      std::printf("\n");
      std::fflush(stdout);
    }
  }
  /* What each camera setting costs, at the largest size asked for. */
  const Size *largest = nullptr;
  for (const Size &size : kSizes)
    if (listed(sizes, size.key)) largest = &size;
  if (largest && settings) {
    std::printf(
        "\nCamera settings at %dx%d, %d frames: fps, CPU ms per frame, slowest frame ms, bytes per "
        "frame\n",
        largest->width, largest->height, std::max(2, frames / 2));
    std::printf("%-16s", "setting");
    for (const Codec &codec : kCodecs)
      if (listed(only, codec.key)) std::printf(" | %-31s", codec.name);
    std::printf("\n");
    for (const Setting &setting : kSettings) {
      std::printf("%-16s", setting.name);
      for (const Codec &codec : kCodecs) {
        if (!listed(only, codec.key)) continue;
        if (!setting.applies(codec.format)) {
          std::printf(" | %-31s", "-");
          continue;
        }
        kelmsim::PictureConfig cfg = camera_config(codec, *largest);
        setting.apply(cfg);
        Figures best;
        for (int r = 0; r < runs; ++r) keep_best(best, run_camera(cfg, std::max(2, frames / 2)));
        std::printf(" |");
        print_cell(best);
      }
      std::printf("\n");
      std::fflush(stdout);
    }
  }

  /* The scene alone, which the camera's figures include. */
  std::printf("\nScene rendering alone (CPU ms per picture):");
  for (const Size &size : kSizes) {
    if (!listed(sizes, size.key)) continue;
    kelmsim::PictureConfig cfg;
    cfg.width = size.width;
    cfg.height = size.height;
    kelmsim::Picture pic;
    const int n = 100;
    const Mark a = Mark::now();
    for (int i = 0; i < n; ++i) kelmsim::scene_render(cfg, uint64_t(i), pic);
    const Mark b = Mark::now();
    std::printf("  %dx%d %.2f", size.width, size.height, 1000.0 * (b.cpu - a.cpu) / n);
  }
  std::printf("\n");
  return 0;
}
