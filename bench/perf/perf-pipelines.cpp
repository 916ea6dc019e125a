/* Whole pipelines, measured in one run on the simulated camera's replay
 * frames:
 *  - CPU time (user + system of the process, getrusage) and throughput per
 *    buffer of `kelmsrc ! CAPS ! fakesink sync=false` for H.264 avc (length
 *    prefixes, signing SEI on every key frame, a key frame every frame),
 *    JPEG and NV12 at 4 KiB, 256 KiB and 4 MiB, against a live, timestamping
 *    `fakesrc is-live=true format=time do-timestamp=true ! CAPS ! fakesink`
 *    (what a live source costs in GStreamer itself), the plain
 *    `fakesrc ! CAPS ! fakesink` (GStreamer's own floor) and
 *    `appsrc ! CAPS ! fakesink` fed pre-wrapped buffers of the same sizes (a
 *    minimal zero-copy source): every source pushes through the same
 *    capsfilter, the one that picks kelmsrc's format; the live fakesrc
 *    without it, as earlier runs measured it, is printed as well;
 *  - that every memory kelmsrc pushes lies in the camera's buffers and that
 *    the camera copied nothing while measuring;
 *  - element latency: from the moment the camera makes a buffer ready to its
 *    arrival at the sink pad, with one stream, then in rounds with four paced
 *    30 fps streams, each round beside the machine's bare wake-up in it:
 *    once with the threads where the system puts them, once with every
 *    thread of the process on one core.
 * Prints one table and the targets met or missed.
 *
 *   perf-pipelines [--buffers N] [--runs R] [--latency-seconds S] [--rounds K] */
#include <gst/app/gstappsrc.h>
#include <dirent.h>
#include <gst/gst.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "perf-common.h"

extern "C" void gst_plugin_kelm_register(void);

namespace {

using perf::FrameSize;
using perf::kSizes;

gint64 monotonic_ns() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return gint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

gint64 cpu_ns() {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  auto ns = [](const timeval &t) {
    return gint64(t.tv_sec) * 1000000000 + gint64(t.tv_usec) * 1000;
  };
  return ns(u.ru_utime) + ns(u.ru_stime);
}

/* ---- One measured pipeline -------------------------------------------------- */

/* What the sink pad saw between the end of the warm-up and EOS. */
struct Window {
  guint warmup = 0;
  std::atomic<guint> seen{0};
  gint64 cpu0 = 0, wall0 = 0, cpu1 = 0, wall1 = 0;
  gsize buffer_bytes = 0;
  guint memories = 0, memories_in_pool = 0;
  KelmSimReplayStats replay0{}, replay1{};
};

GstPadProbeReturn on_buffer(GstPad *, GstPadProbeInfo *info, gpointer data) {
  auto *w = static_cast<Window *>(data);
  if (++w->seen < w->warmup) return GST_PAD_PROBE_OK;
  /* The last warm-up buffer: check where its bytes lie, then start the clock. */
  GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  w->buffer_bytes = gst_buffer_get_size(buffer);
  w->memories = gst_buffer_n_memory(buffer);
  for (guint i = 0; i < w->memories; ++i) {
    GstMapInfo map;
    GstMemory *memory = gst_buffer_peek_memory(buffer, i);
    if (!gst_memory_map(memory, &map, GST_MAP_READ)) continue;
    if (kelm_sim_find_pool_buffer(map.data, nullptr, nullptr, nullptr) &&
        kelm_sim_find_pool_buffer(map.data + map.size - 1, nullptr, nullptr, nullptr))
      w->memories_in_pool++;
    gst_memory_unmap(memory, &map);
  }
  kelm_sim_get_replay_stats(&w->replay0);
  w->wall0 = monotonic_ns();
  w->cpu0 = cpu_ns();
  return GST_PAD_PROBE_REMOVE;
}

GstPadProbeReturn on_event(GstPad *, GstPadProbeInfo *info, gpointer data) {
  if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) != GST_EVENT_EOS) return GST_PAD_PROBE_OK;
  auto *w = static_cast<Window *>(data);
  w->cpu1 = cpu_ns();
  w->wall1 = monotonic_ns();
  kelm_sim_get_replay_stats(&w->replay1);
  return GST_PAD_PROBE_REMOVE;
}

/* Plays the pipeline to EOS; false on an error message. */
bool play_to_eos(GstElement *pipeline) {
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  g_autoptr(GstBus) bus = gst_element_get_bus(pipeline);
  g_autoptr(GstMessage) message = gst_bus_timed_pop_filtered(
      bus, 120 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  bool ok = message && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
  if (message && !ok) {
    g_autoptr(GError) error = nullptr;
    g_autofree gchar *debug = nullptr;
    gst_message_parse_error(message, &error, &debug);
    g_printerr("pipeline error: %s (%s)\n", error->message, debug ? debug : "");
  } else if (!message) {
    g_printerr("pipeline: no EOS within 120 s\n");
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  return ok;
}

/* Pre-wrapped buffers that appsrc pushes, in turn, from its need-data call. */
struct AppFeed {
  std::vector<guint8> block;
  std::vector<GstBuffer *> buffers;
  size_t next = 0;
  ~AppFeed() {
    for (GstBuffer *b : buffers) gst_buffer_unref(b);
  }
};

void app_need_data(GstAppSrc *src, guint, gpointer data) {
  auto *feed = static_cast<AppFeed *>(data);
  gst_app_src_push_buffer(src, gst_buffer_ref(feed->buffers[feed->next++ % feed->buffers.size()]));
}

struct Result {
  double cpu_ns = 0;  /* per buffer */
  double wall_ns = 0; /* per buffer */
  gsize bytes = 0;    /* of the buffer checked */
  bool in_pool = false;
  guint64 copied = 0; /* frames the camera copied while measuring */
  bool ok = false;
};

/* Runs `description` (a sink named "sink"; appsrc named "src" when feed is
 * given) for warmup + measured buffers. */
Result measure(const std::string &description, guint warmup, guint measured,
               AppFeed *feed = nullptr) {
  Result r;
  g_autoptr(GError) error = nullptr;
  g_autoptr(GstElement) pipeline = gst_parse_launch(description.c_str(), &error);
  if (!pipeline) {
    g_printerr("%s: %s\n", description.c_str(), error->message);
    return r;
  }
  if (feed) {
    g_autoptr(GstElement) src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    GstAppSrcCallbacks callbacks = {};
    callbacks.need_data = app_need_data;
    gst_app_src_set_callbacks(GST_APP_SRC(src), &callbacks, feed, nullptr);
  }
  Window w;
  w.warmup = warmup;
  g_autoptr(GstElement) sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  g_autoptr(GstPad) pad = gst_element_get_static_pad(sink, "sink");
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, on_buffer, &w, nullptr);
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, on_event, &w, nullptr);
  if (!play_to_eos(pipeline) || !w.wall1 || !w.wall0) return r;
  r.cpu_ns = double(w.cpu1 - w.cpu0) / measured;
  r.wall_ns = double(w.wall1 - w.wall0) / measured;
  r.bytes = w.buffer_bytes;
  r.in_pool = w.memories > 0 && w.memories_in_pool == w.memories;
  r.copied = w.replay1.copied - w.replay0.copied;
  r.ok = true;
  return r;
}

/* The least of the runs: other work on the machine only ever adds to a
 * run's CPU time, so the least is the cost. */
double least(const std::vector<double> &v) {
  return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

/* ---- The configurations ------------------------------------------------------ */

struct Format {
  const char *name;
  const char *caps;
  bool raw;
  const char *properties;
};
constexpr Format kFormats[] = {
    {"H.264 avc", "video/x-h264,stream-format=avc", false, "signed-video=true keyframe-interval=1"},
    {"JPEG", "image/jpeg", false, ""},
    {"NV12", "video/x-raw,format=NV12", true, ""},
};
constexpr size_t kNumFormats = G_N_ELEMENTS(kFormats), kNumSizes = G_N_ELEMENTS(kSizes);

std::string kelmsrc_description(const Format &f, const FrameSize &s, guint buffers) {
  int width = f.raw ? s.raw_width : perf::kCodedWidth,
      height = f.raw ? s.raw_height : perf::kCodedHeight;
  return "kelmsrc num-buffers=" + std::to_string(buffers) + " resolution=" + std::to_string(width) +
         "x" + std::to_string(height) + " " + f.properties + " ! " + f.caps +
         " ! fakesink name=sink sync=false";
}

/* " ! CAPS", the capsfilter every source pushes through; none for NULL. */
std::string capsfilter(const char *caps) { return caps ? std::string(" ! ") + caps : ""; }

std::string fakesrc_description(const FrameSize &s, guint buffers, bool live, const char *caps) {
  return "fakesrc num-buffers=" + std::to_string(buffers) +
         " sizetype=fixed sizemax=" + std::to_string(s.bytes) + " filltype=nothing" +
         (live ? " is-live=true format=time do-timestamp=true" : "") + capsfilter(caps) +
         " ! fakesink name=sink sync=false";
}

std::string appsrc_description(guint buffers, const char *caps) {
  return "appsrc name=src num-buffers=" + std::to_string(buffers) +
         " format=time stream-type=stream" + capsfilter(caps) + " ! fakesink name=sink sync=false";
}

/* Buffers wrapping a block of frame bytes once; appsrc pushes references. */
void make_feed(AppFeed &feed, gsize bytes) {
  constexpr int kBuffers = 5;
  feed.block.assign(bytes * kBuffers, 0);
  for (int i = 0; i < kBuffers; ++i)
    feed.buffers.push_back(gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY,
                                                       feed.block.data() + i * bytes, bytes, 0,
                                                       bytes, nullptr, nullptr));
}

struct Cell {
  std::vector<double> cpu, wall;
  gsize bytes = 0;
  bool in_pool = true;
  guint64 copied = 0;
  bool ok = true;
  void add(const Result &r) {
    ok = ok && r.ok;
    if (!r.ok) return;
    cpu.push_back(r.cpu_ns);
    wall.push_back(r.wall_ns);
    bytes = r.bytes;
    in_pool = in_pool && r.in_pool;
    copied += r.copied;
  }
};

/* ---- Latency ------------------------------------------------------------------- */

struct LatencyProbe {
  std::mutex lock;
  std::vector<double> us;     /* guarded by lock: ready -> sink pad */
  std::vector<double> src_us; /* guarded by lock: ready -> leaving kelmsrc's pad */
  guint skip = 0;             /* first buffers of each stream left out (start-up) */
  std::vector<guint> seen;
  guint unknown = 0;
};

struct SinkTag {
  LatencyProbe *probe;
  guint index;
  bool at_source;            /* kelmsrc's own pad, not the sink's */
  std::atomic<gint64> *left; /* when the buffer left kelmsrc (its stream's) */
};

GstPadProbeReturn on_latency_buffer(GstPad *, GstPadProbeInfo *info, gpointer data) {
  const gint64 arrival = monotonic_ns();
  auto *tag = static_cast<SinkTag *>(data);
  if (tag->at_source) { /* only the time: the look-up waits for the sink */
    tag->left->store(arrival);
    return GST_PAD_PROBE_OK;
  }
  GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  GstMapInfo map;
  GstMemory *memory = gst_buffer_peek_memory(buffer, 0);
  gint64 ready = 0;
  bool found = false;
  if (gst_memory_map(memory, &map, GST_MAP_READ)) {
    found = kelm_sim_find_pool_buffer(map.data, nullptr, nullptr, &ready);
    gst_memory_unmap(memory, &map);
  }
  std::lock_guard<std::mutex> guard(tag->probe->lock);
  if (tag->probe->seen[tag->index]++ < tag->probe->skip) return GST_PAD_PROBE_OK;
  if (found) {
    tag->probe->us.push_back(double(arrival - ready) / 1000.0);
    tag->probe->src_us.push_back(double(tag->left->load() - ready) / 1000.0);
  } else
    tag->probe->unknown++;
  return GST_PAD_PROBE_OK;
}

struct Latency {
  double median_us = 0, p99_us = 0, max_us = 0;
  double src_median_us = 0; /* ready -> leaving kelmsrc */
  size_t samples = 0;
  bool ok = false;
};

/* `streams` paced 30 fps H.264 avc streams of 256 KiB frames, each on a
 * channel of its own, in one pipeline for `seconds`. */
Latency measure_latency(guint streams, double seconds) {
  Latency result;
  kelm_sim_reset();
  if (!perf::load_scenario(perf::replay_scenario(kSizes[1].bytes, true, streams))) return result;
  const guint buffers = guint(seconds * 30);
  std::string description;
  for (guint i = 0; i < streams; ++i)
    description += "kelmsrc name=src" + std::to_string(i) + " channel=" + std::to_string(i + 1) +
                   " num-buffers=" + std::to_string(buffers) +
                   " resolution=" + std::to_string(perf::kCodedWidth) + "x" +
                   std::to_string(perf::kCodedHeight) + " " + kFormats[0].properties + " ! " +
                   kFormats[0].caps + " ! fakesink name=sink" + std::to_string(i) + " sync=false ";
  g_autoptr(GError) error = nullptr;
  g_autoptr(GstElement) pipeline = gst_parse_launch(description.c_str(), &error);
  if (!pipeline) {
    g_printerr("latency pipeline: %s\n", error->message);
    return result;
  }
  LatencyProbe probe;
  probe.skip = 5;
  probe.seen.assign(streams, 0);
  probe.us.reserve(buffers * streams);
  std::vector<SinkTag> tags(2 * streams);
  std::vector<std::atomic<gint64>> left(streams);
  for (guint i = 0; i < streams; ++i) {
    tags[2 * i] = {&probe, i, false, &left[i]};
    tags[2 * i + 1] = {&probe, i, true, &left[i]};
    g_autoptr(GstElement) sink =
        gst_bin_get_by_name(GST_BIN(pipeline), ("sink" + std::to_string(i)).c_str());
    g_autoptr(GstPad) pad = gst_element_get_static_pad(sink, "sink");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, on_latency_buffer, &tags[2 * i], nullptr);
    g_autoptr(GstElement) src =
        gst_bin_get_by_name(GST_BIN(pipeline), ("src" + std::to_string(i)).c_str());
    g_autoptr(GstPad) src_pad = gst_element_get_static_pad(src, "src");
    gst_pad_add_probe(src_pad, GST_PAD_PROBE_TYPE_BUFFER, on_latency_buffer, &tags[2 * i + 1],
                      nullptr);
  }
  if (!play_to_eos(pipeline) || probe.us.empty()) return result;
  std::sort(probe.us.begin(), probe.us.end());
  result.samples = probe.us.size();
  result.median_us = median(probe.us);
  result.p99_us = probe.us[std::min(probe.us.size() - 1, size_t(double(probe.us.size()) * 0.99))];
  result.max_us = probe.us.back();
  result.src_median_us = median(probe.src_us);
  result.ok = probe.unknown == 0;
  return result;
}

/* The operating system's part of that latency: `streams` pairs of threads,
 * one making an eventfd readable every 1/30 s (the camera's side), one
 * waiting on it in a GstPoll as kelmsrc does and reading the clock as soon
 * as it wakes.  No element, no pipeline. */
Latency measure_wake_floor(guint streams, double seconds) {
  struct Pair {
    int fd = -1;
    std::atomic<gint64> written{0};
    std::vector<double> us;
  };
  std::vector<Pair> pairs(streams);
  const guint frames = guint(seconds * 30);
  std::vector<std::thread> threads;
  for (Pair &p : pairs) {
    p.fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    p.us.reserve(frames);
    threads.emplace_back(
        [&p, frames] { /* waiter */
                       GstPoll *poll = gst_poll_new(TRUE);
                       GstPollFD pfd = GST_POLL_FD_INIT;
                       pfd.fd = p.fd;
                       gst_poll_add_fd(poll, &pfd);
                       gst_poll_fd_ctl_read(poll, &pfd, TRUE);
                       for (guint n = 0; n < frames; ++n) {
                         if (gst_poll_wait(poll, GST_SECOND) <= 0) break;
                         const gint64 woke = monotonic_ns();
                         guint64 value;
                         if (read(p.fd, &value, sizeof value) == sizeof value && n >= 5)
                           p.us.push_back(double(woke - p.written.load()) / 1000.0);
                       }
                       gst_poll_free(poll);
        });
    threads.emplace_back(
        [&p, frames] { /* camera */
                       gint64 next = monotonic_ns();
                       for (guint n = 0; n < frames; ++n) {
                         next += 1000000000 / 30;
                         struct timespec at = {time_t(next / 1000000000), long(next % 1000000000)};
                         clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
                         guint64 one = 1;
                         p.written.store(monotonic_ns());
                         if (write(p.fd, &one, sizeof one) != sizeof one) break;
                       }
        });
  }
  for (std::thread &t : threads) t.join();
  std::vector<double> all;
  for (Pair &p : pairs) {
    all.insert(all.end(), p.us.begin(), p.us.end());
    close(p.fd);
  }
  Latency result;
  if (all.empty()) return result;
  std::sort(all.begin(), all.end());
  result.samples = all.size();
  result.median_us = median(all);
  result.p99_us = all[std::min(all.size() - 1, size_t(double(all.size()) * 0.99))];
  result.max_us = all.back();
  result.ok = true;
  return result;
}

/* Where the threads of a latency run may run.  Every thread of the process
 * gets the set (GStreamer's pool keeps threads from earlier pipelines), and
 * threads started later inherit it from whoever starts them. */
bool set_process_cpus(const cpu_set_t &cpus) {
  bool ok = true;
  DIR *tasks = opendir("/proc/self/task");
  if (!tasks) return false;
  while (const dirent *entry = readdir(tasks)) {
    const pid_t tid = pid_t(atoi(entry->d_name));
    if (tid > 0 && syscall(SYS_sched_setaffinity, tid, sizeof cpus, &cpus) != 0) ok = false;
  }
  closedir(tasks);
  return ok;
}

/* The highest-numbered core the program may run on: the first ones take
 * most of the machine's interrupts. */
int last_allowed_cpu() {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return sched_getcpu();
  for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu)
    if (CPU_ISSET(cpu, &allowed)) return cpu;
  return sched_getcpu();
}

/* Four-stream latency rounds, each beside the bare wake-up in the same round. */
struct Rounds {
  std::vector<Latency> element, floor;
  int cpu = -1; /* the one core, or -1: where the system puts the threads */
};

Rounds measure_rounds(guint rounds, double seconds, int cpu) {
  Rounds r;
  r.cpu = cpu;
  cpu_set_t all;
  sched_getaffinity(0, sizeof all, &all);
  if (cpu >= 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (!set_process_cpus(one)) r.cpu = -2;
  }
  for (guint round = 0; round < rounds; ++round) {
    r.element.push_back(measure_latency(4, seconds));
    r.floor.push_back(measure_wake_floor(4, seconds));
  }
  if (cpu >= 0) set_process_cpus(all);
  return r;
}

const char *verdict(bool met) { return met ? "met" : "MISSED"; }

} /* namespace */

int main(int argc, char **argv) {
  guint measured = 30000, runs = 7, rounds = 5;
  double latency_seconds = 8;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--buffers"))
      measured = guint(atoi(argv[i + 1]));
    else if (!strcmp(argv[i], "--runs"))
      runs = guint(atoi(argv[i + 1]));
    else if (!strcmp(argv[i], "--latency-seconds"))
      latency_seconds = atof(argv[i + 1]);
    else if (!strcmp(argv[i], "--rounds"))
      rounds = guint(MAX(1, atoi(argv[i + 1])));
  }
  const guint warmup = 2000;
  gst_init(&argc, &argv);
  gst_plugin_kelm_register();

  /* Runs interleaved so that drift of the machine spreads over every cell. */
  Cell kelm[kNumFormats][kNumSizes], live[kNumFormats][kNumSizes], fake[kNumFormats][kNumSizes],
      app[kNumFormats][kNumSizes], bare_live[kNumSizes];
  std::vector<AppFeed> feeds(kNumSizes);
  for (size_t s = 0; s < kNumSizes; ++s) make_feed(feeds[s], kSizes[s].bytes);
  for (guint run = 0; run < runs; ++run)
    for (size_t s = 0; s < kNumSizes; ++s) {
      for (size_t f = 0; f < kNumFormats; ++f) {
        kelm_sim_reset();
        if (!perf::load_scenario(perf::replay_scenario(kSizes[s].bytes, false))) return 1;
        kelm[f][s].add(measure(kelmsrc_description(kFormats[f], kSizes[s], warmup + measured),
                               warmup, measured));
        const char *caps = kFormats[f].caps;
        live[f][s].add(measure(fakesrc_description(kSizes[s], warmup + measured, true, caps),
                               warmup, measured));
        fake[f][s].add(measure(fakesrc_description(kSizes[s], warmup + measured, false, caps),
                               warmup, measured));
        app[f][s].add(
            measure(appsrc_description(warmup + measured, caps), warmup, measured, &feeds[s]));
      }
      bare_live[s].add(measure(fakesrc_description(kSizes[s], warmup + measured, true, nullptr),
                               warmup, measured));
    }

  Latency one = measure_latency(1, latency_seconds);
  Latency floor_one = measure_wake_floor(1, latency_seconds);
  /* Across cores, then with every thread on the core the program runs on:
   * on a virtual machine a wake-up across cores can cost more than the
   * target by itself, and on one core it does not. */
  const Rounds free_rounds = measure_rounds(rounds, latency_seconds, -1),
               core_rounds = measure_rounds(rounds, latency_seconds, last_allowed_cpu());

  /* ---- The table ---- */
  printf(
      "\nPer-buffer CPU time (user + system of the process, ns per buffer; least of %u interleaved "
      "runs of %u "
      "buffers each)\n",
      runs, measured);
  printf("%-10s %-8s %9s | %8s %8s %8s %8s | %8s %8s %8s | %11s %9s\n", "format", "size",
         "buffer B", "kelmsrc", "livefake", "fakesrc", "appsrc", "k/live", "k/fake", "k/app",
         "kelmsrc/s", "GB/s");
  bool all_ok = true, size_met = true, zero_copy = true;
  double worst_ratio = 0, worst_plain = 0, worst_bare = 0;
  for (size_t f = 0; f < kNumFormats; ++f)
    for (size_t s = 0; s < kNumSizes; ++s) {
      const Cell &k = kelm[f][s];
      all_ok = all_ok && k.ok && live[f][s].ok && fake[f][s].ok && app[f][s].ok && bare_live[s].ok;
      double kc = least(k.cpu), lc = least(live[f][s].cpu), fc = least(fake[f][s].cpu),
             ac = least(app[f][s].cpu), kw = least(k.wall), bc = least(bare_live[s].cpu);
      worst_bare = std::max(worst_bare, bc > 0 ? kc / bc : 0);
      double rate = kw > 0 ? 1e9 / kw : 0;
      printf("%-10s %-8s %9zu | %8.0f %8.0f %8.0f %8.0f | %8.2f %8.2f %8.2f | %11.0f %9.1f\n",
             kFormats[f].name, kSizes[s].name, k.bytes, kc, lc, fc, ac, lc > 0 ? kc / lc : 0,
             fc > 0 ? kc / fc : 0, ac > 0 ? kc / ac : 0, rate, rate * double(k.bytes) / 1e9);
      worst_ratio = std::max(worst_ratio, lc > 0 ? kc / lc : 0);
      worst_plain = std::max(worst_plain, fc > 0 ? kc / fc : 0);
      zero_copy = zero_copy && k.in_pool && k.copied == 0;
    }
  printf(
      "\nRatio to the live, timestamping fakesrc, worst cell: %.2fx (to the plain fakesrc: "
      "%.2fx)\n",
      worst_ratio, worst_plain);
  printf("Live fakesrc without the capsfilter (as earlier runs compared):");
  for (size_t s = 0; s < kNumSizes; ++s)
    printf("  %s %.0f ns;", kSizes[s].name, least(bare_live[s].cpu));
  printf("  worst ratio to it %.2fx\n", worst_bare);
  printf("Size ratio, cost at 4 MiB / cost at 4 KiB:");
  for (size_t f = 0; f < kNumFormats; ++f) {
    double r = least(kelm[f][perf::kLargest].cpu) / least(kelm[f][perf::kSmallest].cpu);
    size_met = size_met && r <= 1.05;
    printf("  %s %.3f;", kFormats[f].name, r);
  }
  printf("  live fakesrc %.3f;  fakesrc %.3f;  appsrc %.3f (H.264 caps)\n",
         least(live[0][perf::kLargest].cpu) / least(live[0][perf::kSmallest].cpu),
         least(fake[0][perf::kLargest].cpu) / least(fake[0][perf::kSmallest].cpu),
         least(app[0][perf::kLargest].cpu) / least(app[0][perf::kSmallest].cpu));
  printf(
      "Zero copy: every memory of the buffers checked lies in the camera's buffers: %s; "
      "frames the camera copied while measuring: %" G_GUINT64_FORMAT "\n",
      zero_copy ? "yes" : "NO", [&] {
        guint64 n = 0;
        for (auto &row : kelm)
          for (auto &c : row) n += c.copied;
        return n;
      }());
  printf(
      "\nElement latency, buffer ready in the camera -> kelmsrc -> fakesink's sink pad "
      "(H.264 avc, 256 KiB frames, 30 fps each):\n");
  printf(
      "  1 stream : median %7.1f us, 99th percentile %7.1f us, max %7.1f us (%zu buffers); "
      "median to leaving kelmsrc %.1f us\n",
      one.median_us, one.p99_us, one.max_us, one.samples, one.src_median_us);
  printf(
      "The system's wake-up alone (eventfd made readable -> a thread waiting in GstPoll runs), "
      "same pacing:\n");
  printf("  1 stream : median %7.1f us, 99th percentile %7.1f us, max %7.1f us (%zu wake-ups)\n",
         floor_one.median_us, floor_one.p99_us, floor_one.max_us, floor_one.samples);
  bool latency_met[2] = {true, true}, four_ok = true;
  const Rounds *placements[2] = {&free_rounds, &core_rounds};
  for (int p = 0; p < 2; ++p) {
    const Rounds &r = *placements[p];
    if (r.cpu == -1)
      printf(
          "Four streams, %u rounds of %.0f s, threads where the system puts them: kelmsrc (to the "
          "sink pad) beside the bare wake-up:\n",
          rounds, latency_seconds);
    else
      printf(
          "Four streams, %u rounds of %.0f s, every thread on core %d%s: kelmsrc (to the sink "
          "pad) beside the bare wake-up:\n",
          rounds, latency_seconds, core_rounds.cpu, r.cpu == -2 ? " (NOT PINNED)" : "");
    for (guint round = 0; round < r.element.size(); ++round) {
      const Latency &k = r.element[round], &w = r.floor[round];
      const bool met = k.ok && k.median_us <= 50 && k.p99_us <= 500;
      latency_met[p] = latency_met[p] && met;
      four_ok = four_ok && k.ok;
      printf(
          "  round %u: kelmsrc median %6.1f us, p99 %6.1f us, max %7.1f us (%zu buffers; to "
          "leaving kelmsrc %.1f us) | wake-up median %6.1f us, p99 %6.1f us, max %7.1f us | %s\n",
          round + 1, k.median_us, k.p99_us, k.max_us, k.samples, k.src_median_us, w.median_us,
          w.p99_us, w.max_us, met ? "met" : "MISSED");
    }
  }

  printf("\nTargets:\n");
  printf("  kelmsrc per-buffer CPU <= 2x a live, timestamping fakesrc's (worst %.2fx): %s\n",
         worst_ratio, verdict(worst_ratio <= 2.0));
  printf("  cost at 4 MiB within 5%% of cost at 4 KiB, every format: %s\n", verdict(size_met));
  printf(
      "  latency with four streams, median <= 50 us and p99 <= 500 us in each of %u rounds: "
      "threads where the system puts them %s; on one core %s\n",
      rounds, verdict(latency_met[0]), verdict(latency_met[1]));
  printf("  zero copy: %s\n", verdict(zero_copy));
  if (!all_ok || !one.ok || !four_ok) {
    printf("Some measurements failed (see above).\n");
    return 1;
  }
  return 0;
}
