/* Live timing through real sinks: kelmsrc over the simulated camera's
 * generated source into sinks with sync=true.  A buffer is late when it
 * reaches the sink after its running time plus the pipeline's latency (the
 * moment the sink renders it); the sinks' own verdicts count too: their QoS
 * events upstream and what their stats say they dropped.  The latency is
 * redistributed on every latency message, as applications do.  The source
 * answers what its frames take from capture to push, measured as they
 * come: a frame that takes longer than any before already leaves it later
 * than the latency in force, and is excused as long as the source's own
 * answer covers it (it then raises its latency); so is a frame the camera
 * itself made ready more than a frame period after its capture (it fell
 * behind real time on a loaded machine), and a row where many are is
 * skipped.  Whatever the machine's speed, what is judged is the source's
 * part.  Rows: every format at two sizes with
 * processing-deadline 0 and the default; pauses; a realtime system clock;
 * monolith mode through a pause and a mode switch; a consumer that stalls. */
#include <unistd.h>

#include <gst/base/gstbasesink.h>
#include <gst/gst.h>
#include <time.h>

#include <map>
#include <mutex>
#include <set>
#include <ostream>
#include <string>
#include <vector>

#include "test-common.h"

namespace {

GstClockTime monotonic_now() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return GST_TIMESPEC_TO_TIME(now);
}

/* What one sink saw, from its pad (streaming thread) and its QoS events. */
struct Seen {
  std::mutex lock;
  GstElement *pipeline = nullptr;
  GstBaseSink *basesink = nullptr; /* the sink (inside fakevideosink) */
  GstSegment segment;
  guint buffers = 0;
  guint late = 0; /* reached the sink after its render time */
  guint judged = 0, unjudged = 0;
  guint paused = 0; /* came while the pipeline paused: not judged */
  guint late_by_qos = 0; /* QoS events with a positive jitter */
  guint qos_events = 0;
  std::set<GstClockTime> excused; /* PTS of frames late before they left the source */
  guint camera_late = 0;          /* frames the camera made late (a period after capture) */
  GstElement *source = nullptr;   /* kelmsrc */
  guint uncovered = 0;            /* left it later than its latency answer then */
  GstClockTime uncovered_by = 0;  /* by at most this */
  guint excused_late = 0;
  /* Clock time each buffer left the source, by PTS: a buffer that then took
   * over a millisecond to reach the sink waited for the machine (a parser
   * does not take that long), not for the source. */
  std::map<GstClockTime, GstClockTime> pushed;
  guint late_downstream = 0;
  guint backwards = 0; /* running time not after the previous buffer's */
  guint no_pts = 0;
  std::vector<GstClockTime> running; /* of every buffer, in order */
  std::vector<bool> discont;
  /* Set by the test: a stall of the consumer before buffer `stall_at`. */
  guint stall_at = 0;
  gulong stall_us = 0;
};

/* At the source's pad: how long after its capture the camera made the frame
 * ready (the pool's ready time of its first byte; the capture time from the
 * wall-clock meta, which the camera stamps together with the monotonic one). */
GstPadProbeReturn on_source_buffer(GstPad *, GstPadProbeInfo *info, gpointer data) {
  Seen &seen = *static_cast<Seen *>(data);
  GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  GstReferenceTimestampMeta *meta = nullptr;
  gpointer state = nullptr;
  while (GstMeta *m = gst_buffer_iterate_meta_filtered(buffer, &state,
                                                       GST_REFERENCE_TIMESTAMP_META_API_TYPE))
    meta = reinterpret_cast<GstReferenceTimestampMeta *>(m);
  GstMapInfo map;
  if (!meta || gst_buffer_n_memory(buffer) == 0 ||
      !gst_memory_map(gst_buffer_peek_memory(buffer, 0), &map, GST_MAP_READ))
    return GST_PAD_PROBE_OK;
  gint64 ready = 0;
  const gboolean found = kelm_sim_find_pool_buffer(map.data, nullptr, nullptr, &ready);
  gst_memory_unmap(gst_buffer_peek_memory(buffer, 0), &map);
  if (!found) return GST_PAD_PROBE_OK;
  const gint64 real_minus_mono = g_get_real_time() * gint64(GST_USECOND) - gint64(monotonic_now());
  const gint64 capture = gint64(meta->timestamp) - real_minus_mono;
  std::lock_guard<std::mutex> guard(seen.lock);
  if (ready - capture > gint64(33333333)) {
    seen.excused.insert(GST_BUFFER_PTS(buffer));
    seen.camera_late++;
  }
  /* Later than the latency in force already when it leaves the source: the
   * frame took longer than any before, which the source could not know.
   * The source's own answer must cover it (it raises its latency then; the
   * pipeline applies it a little later). */
  GstClock *clock = gst_element_get_clock(seen.pipeline);
  const GstClockTime running =
      gst_segment_to_running_time(&seen.segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
  if (clock && GST_CLOCK_TIME_IS_VALID(running)) {
    const GstClockTime now = gst_clock_get_time(clock) - gst_element_get_base_time(seen.pipeline);
    const GstClockTime delay = now > running ? now - running : 0;
    seen.pushed[GST_BUFFER_PTS(buffer)] = gst_clock_get_time(clock);
    if (delay > gst_base_sink_get_latency(seen.basesink)) seen.excused.insert(GST_BUFFER_PTS(buffer));
    GstQuery *query = gst_query_new_latency();
    GstClockTime answer = 0;
    if (gst_element_query(seen.source, query)) gst_query_parse_latency(query, nullptr, &answer, nullptr);
    gst_query_unref(query);
    /* Unless the frame waited after the camera made it ready (it was ready
     * before the element asked, as downstream still had the one before, or
     * a busy machine was slow to run the element's thread): the source
     * measures the frames it waits for.  A frame it waited for is here tens
     * of microseconds after it was made ready. */
    const bool waited = gint64(monotonic_now()) - ready > gint64(GST_MSECOND);
    if (delay > answer && !waited) {
      seen.uncovered++;
      seen.uncovered_by = MAX(seen.uncovered_by, delay - answer);
    }
  }
  if (clock) gst_object_unref(clock);
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn on_sink_data(GstPad *, GstPadProbeInfo *info, gpointer data) {
  Seen &seen = *static_cast<Seen *>(data);
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
    GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) == GST_EVENT_SEGMENT) {
      const GstSegment *segment;
      gst_event_parse_segment(event, &segment);
      std::lock_guard<std::mutex> guard(seen.lock);
      seen.segment = *segment;
    }
    return GST_PAD_PROBE_OK;
  }
  GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  gulong stall = 0;
  {
    std::lock_guard<std::mutex> guard(seen.lock);
    if (!GST_BUFFER_PTS_IS_VALID(buffer)) {
      seen.no_pts++;
    } else {
      const GstClockTime running =
          gst_segment_to_running_time(&seen.segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
      /* Late: here after the moment the sink renders it.  A sink after a
       * live source has no latency before its first buffer (it asks for one
       * then, with a latency message): the buffers before are not judged. */
      GstClock *clock = gst_element_get_clock(seen.pipeline);
      const GstClockTime latency = gst_base_sink_get_latency(seen.basesink);
      /* A buffer that comes while the pipeline pauses is rendered after
       * the pause, at a running time the resume sets: not judged either. */
      GstState sink_state = GST_STATE_VOID_PENDING;
      {
        GstObject *object = GST_OBJECT(seen.basesink);
        GST_OBJECT_LOCK(object);
        sink_state = GST_STATE(seen.basesink);
        if (GST_STATE_PENDING(seen.basesink) != GST_STATE_VOID_PENDING)
          sink_state = GST_STATE_PENDING(seen.basesink);
        GST_OBJECT_UNLOCK(object);
      }
      if (latency == 0 && seen.judged == 0) {
        seen.unjudged++;
      } else if (sink_state != GST_STATE_PLAYING) {
        seen.paused++;
      } else if (clock && GST_CLOCK_TIME_IS_VALID(running)) {
        seen.judged++;
        const GstClockTime at = gst_clock_get_time(clock);
        const GstClockTime now = at - gst_element_get_base_time(seen.pipeline);
        const auto left = seen.pushed.find(GST_BUFFER_PTS(buffer));
        const bool held_downstream = left != seen.pushed.end() && at > left->second + GST_MSECOND;
        if (now > running + latency) {
          if (seen.excused.count(GST_BUFFER_PTS(buffer))) {
            seen.excused_late++;
          } else if (held_downstream) {
            seen.excused_late++;
            seen.late_downstream++;
          } else {
            seen.late++;
          }
        }
      }
      if (clock) gst_object_unref(clock);
      seen.pushed.erase(seen.pushed.begin(), seen.pushed.upper_bound(GST_BUFFER_PTS(buffer)));
      if (!seen.running.empty() &&
          (!GST_CLOCK_TIME_IS_VALID(running) || running <= seen.running.back()))
        seen.backwards++;
      seen.running.push_back(running);
    }
    seen.discont.push_back(GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DISCONT));
    seen.buffers++;
    if (seen.stall_at && seen.buffers == seen.stall_at) stall = seen.stall_us;
  }
  if (stall) g_usleep(stall);
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn on_sink_qos(GstPad *, GstPadProbeInfo *info, gpointer data) {
  Seen &seen = *static_cast<Seen *>(data);
  GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
  if (GST_EVENT_TYPE(event) != GST_EVENT_QOS) return GST_PAD_PROBE_OK;
  GstQOSType type;
  gdouble proportion;
  GstClockTimeDiff jitter;
  GstClockTime timestamp;
  gst_event_parse_qos(event, &type, &proportion, &jitter, &timestamp);
  std::lock_guard<std::mutex> guard(seen.lock);
  seen.qos_events++;
  if (jitter > 0) seen.late_by_qos++;
  return GST_PAD_PROBE_OK;
}

/* "kelmsrc ... ! <caps> [! <parser>] ! fakevideosink name=sink sync=true ...",
 * with the probes on the sink and a bus handled from the test thread. */
class LivePipeline {
 public:
  explicit LivePipeline(const std::string &description) {
    GError *error = nullptr;
    pipeline_ = gst_parse_launch(description.c_str(), &error);
    EXPECT_NE(pipeline_, nullptr) << description << ": " << (error ? error->message : "");
    g_clear_error(&error);
    if (!pipeline_) return;
    gst_segment_init(&seen_.segment, GST_FORMAT_TIME);
    seen_.pipeline = pipeline_;
    GstIterator *sources = gst_bin_iterate_sources(GST_BIN(pipeline_));
    GValue item = G_VALUE_INIT;
    if (gst_iterator_next(sources, &item) == GST_ITERATOR_OK) {
      seen_.source = GST_ELEMENT(g_value_get_object(&item)); /* the pipeline holds it */
      GstPad *src = gst_element_get_static_pad(seen_.source, "src");
      gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_BUFFER, on_source_buffer, &seen_, nullptr);
      gst_object_unref(src);
      g_value_unset(&item);
    }
    gst_iterator_free(sources);
    GstElement *sink = element("sink");
    seen_.basesink = GST_IS_BASE_SINK(sink) ? GST_BASE_SINK(sink) : nullptr;
    if (!seen_.basesink) {
      GstIterator *children = gst_bin_iterate_sinks(GST_BIN(sink));
      GValue child = G_VALUE_INIT;
      if (gst_iterator_next(children, &child) == GST_ITERATOR_OK) {
        seen_.basesink = GST_BASE_SINK(g_value_get_object(&child));
        g_value_unset(&child);
      }
      gst_iterator_free(children);
    }
    GstPad *pad = gst_element_get_static_pad(sink, "sink");
    gst_pad_add_probe(
        pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
        on_sink_data, &seen_, nullptr);
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, on_sink_qos, &seen_, nullptr);
    gst_object_unref(pad);
    gst_object_unref(sink);
  }
  ~LivePipeline() {
    if (!pipeline_) return;
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
  }
  LivePipeline(const LivePipeline &) = delete;
  LivePipeline &operator=(const LivePipeline &) = delete;

  bool ok() const { return pipeline_ != nullptr; }
  GstElement *pipeline() const { return pipeline_; }
  GstElement *element(const char *name) const {
    return gst_bin_get_by_name(GST_BIN(pipeline_), name);
  }
  Seen &seen() { return seen_; }

  void set_state(GstState state) {
    EXPECT_NE(gst_element_set_state(pipeline_, state), GST_STATE_CHANGE_FAILURE);
  }
  /* Handles the bus for `seconds`: latency messages are redistributed,
   * errors fail the test, the source's QoS messages are kept. */
  void run(double seconds) {
    GstBus *bus = gst_element_get_bus(pipeline_);
    const gint64 end = g_get_monotonic_time() + gint64(seconds * G_USEC_PER_SEC);
    for (gint64 now; (now = g_get_monotonic_time()) < end;) {
      GstMessage *msg = gst_bus_timed_pop(bus, GstClockTime(end - now) * GST_USECOND);
      if (!msg) break;
      switch (GST_MESSAGE_TYPE(msg)) {
        case GST_MESSAGE_LATENCY: gst_bin_recalculate_latency(GST_BIN(pipeline_)); break;
        case GST_MESSAGE_ERROR: {
          GError *error = nullptr;
          gst_message_parse_error(msg, &error, nullptr);
          ADD_FAILURE() << "error from " << GST_OBJECT_NAME(GST_MESSAGE_SRC(msg)) << ": "
                        << error->message;
          g_error_free(error);
          break;
        }
        case GST_MESSAGE_QOS:
          if (g_str_has_prefix(GST_OBJECT_NAME(GST_MESSAGE_SRC(msg)), "kelmsrc"))
            source_qos_.push_back(gst_message_ref(msg));
          break;
        default: break;
      }
      gst_message_unref(msg);
    }
    gst_object_unref(bus);
  }
  /* Frames the source reported lost in QoS messages (its last count). */
  guint64 reported_lost() const {
    if (source_qos_.empty()) return 0;
    GstFormat format;
    guint64 processed, dropped;
    gst_message_parse_qos_stats(source_qos_.back(), &format, &processed, &dropped);
    return dropped;
  }
  guint64 sink_dropped() const {
    GstElement *sink = element("sink");
    GstStructure *stats = nullptr;
    g_object_get(sink, "stats", &stats, nullptr);
    guint64 dropped = 0;
    gst_structure_get_uint64(stats, "dropped", &dropped);
    gst_structure_free(stats);
    gst_object_unref(sink);
    return dropped;
  }

  std::vector<GstMessage *> source_qos_;

 private:
  GstElement *pipeline_ = nullptr;
  Seen seen_;
};

using TimingTest = SimTest;

/* Expectations every row shares: buffers came, none without PTS, running
 * times only grow, the pipeline's latency covers a frame period, none
 * reached the sink late, and the sinks judged none late and dropped none,
 * apart from frames the camera made late and `held` buffers that waited in a
 * paused sink. */
void expect_on_time(LivePipeline &run, guint at_least, guint held = 0) {
  Seen &seen = run.seen();
  std::lock_guard<std::mutex> guard(seen.lock);
  /* A camera too slow for real time makes fewer frames and reports the
   * captures it missed as lost: together they are the frames due. */
  EXPECT_GE(seen.buffers + run.reported_lost(), at_least)
      << seen.buffers << " buffers, " << run.reported_lost() << " reported lost";
  EXPECT_EQ(seen.no_pts, 0u);
  EXPECT_EQ(seen.backwards, 0u);
  if (seen.camera_late * 4 > seen.buffers)
    GTEST_SKIP() << "the camera fell behind real time for " << seen.camera_late << " of "
                 << seen.buffers << " frames: this machine is too busy to judge the element";
  EXPECT_LE(seen.unjudged, 2u) << "buffers before the sink had a latency";
  EXPECT_GT(gst_base_sink_get_latency(seen.basesink), 0u) << "the source's latency reached the sink";
  EXPECT_LE(seen.uncovered, seen.camera_late)
      << "buffers later than the source's latency answer, by up to "
      << GST_TIME_AS_USECONDS(seen.uncovered_by) << " us";
  EXPECT_EQ(seen.late, 0u) << "of " << seen.judged << " buffers (latency "
                           << GST_TIME_AS_MSECONDS(gst_base_sink_get_latency(seen.basesink))
                           << " ms; " << seen.late_downstream
                           << " more were late after waiting downstream for the machine)";
  EXPECT_GT(seen.qos_events, 0u) << "the sink judged no buffer";
  EXPECT_LE(seen.late_by_qos, seen.excused_late + held) << "the sink found buffers late";
  EXPECT_LE(run.sink_dropped(), seen.excused_late + held) << "the sink dropped buffers";
}

/* fakevideosink takes raw video only; coded video goes into fakesink set up
 * as fakevideosink is (QoS on, 5 ms of lateness allowed). */
std::string sink(const char *caps, const char *deadline) {
  const bool raw = g_str_has_prefix(caps, "video/x-raw");
  return std::string(raw ? " ! fakevideosink" : " ! fakesink max-lateness=5000000") +
         " name=sink sync=true qos=true enable-last-sample=false" +
         (deadline ? std::string(" processing-deadline=") + deadline : "");
}

/* ---- Every format, two sizes, two processing deadlines ------------------ */

struct FormatCase {
  std::string name;
  const char *caps;     /* media type and format fields */
  const char *parser;   /* "" for raw */
  const char *size;     /* "width=...,height=..." */
  const char *deadline; /* processing-deadline, nullptr = the sink's default */
};

void PrintTo(const FormatCase &c, std::ostream *os) { *os << c.name; }

class SinkTimingTest : public TimingTest, public ::testing::WithParamInterface<FormatCase> {};

/* With sync=true the sink renders each buffer at its running time plus the
 * pipeline latency: the source's latency must cover capture to push, so
 * that even a processing deadline of 0 leaves no buffer late. */
TEST_P(SinkTimingTest, NoBufferLateOrDropped) {
  const FormatCase &c = GetParam();
  std::string description = std::string("kelmsrc ! ") + c.caps + "," + c.size + ",framerate=30/1";
  if (*c.parser) description += std::string(" ! ") + c.parser;
  LivePipeline run(description + sink(c.caps, c.deadline));
  ASSERT_TRUE(run.ok());
  run.set_state(GST_STATE_PLAYING);
  run.run(1.5);
  expect_on_time(run, 30);
}

constexpr const char *k720 = "width=1280,height=720";
constexpr const char *k1080 = "width=1920,height=1080";
constexpr const char *k480 = "width=640,height=480";

std::vector<FormatCase> format_cases() {
  struct Format {
    const char *name, *caps, *parser, *large;
  };
  /* H.265 and AV1 software encoders keep real time at 720p on any machine;
   * their second size is the smaller one. */
  const Format formats[] = {
      {"h264", "video/x-h264,stream-format=avc,alignment=au", "h264parse", k1080},
      {"h265", "video/x-h265,stream-format=hvc1,alignment=au", "h265parse", k480},
      {"av1", "video/x-av1", "av1parse", k480},
      {"jpeg", "image/jpeg", "jpegparse", k1080},
      {"nv12", "video/x-raw,format=NV12", "", k1080},
      {"gray8", "video/x-raw,format=GRAY8", "", k1080},
  };
  std::vector<FormatCase> out;
  for (const Format &f : formats)
    for (const char *size : {k720, f.large})
      for (const char *deadline : {"0", static_cast<const char *>(nullptr)}) {
        const char *lines = size == k720 ? "720p" : size == k1080 ? "1080p" : "480p";
        out.push_back(
            {std::string(f.name) + "_" + lines + (deadline ? "_deadline_0" : "_default_deadline"),
             f.caps, f.parser, size, deadline});
      }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Formats, SinkTimingTest, ::testing::ValuesIn(format_cases()),
                         [](const auto &info) { return info.param.name; });

/* ---- Pauses --------------------------------------------------------------- */

struct PauseCase {
  const char *name;
  const char *caps;
  double pause_s;
};

void PrintTo(const PauseCase &c, std::ostream *os) { *os << c.name; }

class PauseTest : public TimingTest, public ::testing::WithParamInterface<PauseCase> {};

/* PLAYING -> PAUSED -> PLAYING: running time goes on from where it stood;
 * the frames the camera held during the pause never come out, the first
 * buffer after it is DISCONT, and nothing is late. */
TEST_P(PauseTest, RunningTimeGoesOn) {
  const PauseCase &c = GetParam();
  LivePipeline run(std::string("kelmsrc ! ") + c.caps + "," + k720 + ",framerate=30/1" +
                   sink(c.caps, "0"));
  ASSERT_TRUE(run.ok());
  run.set_state(GST_STATE_PLAYING);
  run.run(1.0);
  const auto arrived = [&] {
    std::lock_guard<std::mutex> guard(run.seen().lock);
    return run.seen().buffers;
  };
  const guint before = arrived();
  ASSERT_GT(before, 0u);
  run.set_state(GST_STATE_PAUSED);
  run.run(c.pause_s);
  /* A buffer on its way when the pause came waits in the sink. */
  const guint resumed = arrived();
  run.set_state(GST_STATE_PLAYING);
  run.run(1.0);
  expect_on_time(run, resumed + 20, resumed - before);
  Seen &seen = run.seen();
  std::lock_guard<std::mutex> guard(seen.lock);
  ASSERT_GT(seen.running.size(), resumed + 1);
  /* The frames the camera held are dropped, so the next buffer is DISCONT;
   * one frame taken just before the pause may still come first. */
  EXPECT_TRUE(seen.discont[resumed] || seen.discont[resumed + 1]) << "after the pause";
  /* No gap in running time beyond a few frames: the pause is not in it. */
  EXPECT_LT(seen.running[resumed] - seen.running[resumed - 1], 200 * GST_MSECOND);
  EXPECT_EQ(run.reported_lost(), 0u) << "a pause loses nothing";
}

INSTANTIATE_TEST_SUITE_P(
    Pauses, PauseTest,
    ::testing::Values(PauseCase{"h264_half_a_second", "video/x-h264,stream-format=avc", 0.5},
                      PauseCase{"h264_two_seconds", "video/x-h264,stream-format=avc", 2.0},
                      PauseCase{"nv12_two_seconds", "video/x-raw,format=NV12", 2.0}),
    [](const auto &info) { return std::string(info.param.name); });

/* ---- A sink that does not sync: pauses and caps changes ------------------- */

/* What the sink got, buffer by buffer. */
struct Stamp {
  GstClockTime pts, dts, duration;
  bool key;
  guint stream; /* caps events before it */
};

struct StampLog {
  std::mutex lock;
  std::vector<Stamp> stamps;
  guint caps = 0;
};

GstPadProbeReturn on_stamp(GstPad *, GstPadProbeInfo *info, gpointer data) {
  StampLog &log = *static_cast<StampLog *>(data);
  std::lock_guard<std::mutex> guard(log.lock);
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
    if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_CAPS) log.caps++;
    return GST_PAD_PROBE_OK;
  }
  GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  log.stamps.push_back({GST_BUFFER_PTS(buffer), GST_BUFFER_DTS(buffer), GST_BUFFER_DURATION(buffer),
                        !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT), log.caps});
  return GST_PAD_PROBE_OK;
}

struct NonSyncingCase {
  const char *name;
  const char *caps; /* media type and format fields */
  bool coded;
};

void PrintTo(const NonSyncingCase &c, std::ostream *os) { *os << c.name; }

class NonSyncingSinkTest : public TimingTest,
                           public ::testing::WithParamInterface<NonSyncingCase> {};

/* Into a sink that takes every buffer at once, through pauses and caps
 * changes (each a new stream): PTS strictly grow, PTS plus duration never
 * passes the next PTS, DTS = PTS, every buffer has a duration of at most a
 * frame period, and a coded stream starts again with a key frame. */
TEST_P(NonSyncingSinkTest, EachBufferAfterTheLast) {
  const NonSyncingCase &c = GetParam();
  const std::string small = std::string(c.caps) + "," + k480 + ",framerate=30/1";
  const std::string large = std::string(c.caps) + "," + k720 + ",framerate=30/1";
  LivePipeline run("kelmsrc ! capsfilter name=cf caps=\"" + small +
                   "\" ! fakesink name=sink sync=false enable-last-sample=false");
  ASSERT_TRUE(run.ok());
  StampLog log;
  GstElement *sink = run.element("sink");
  GstPad *pad = gst_element_get_static_pad(sink, "sink");
  gst_pad_add_probe(pad,
                    GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                    on_stamp, &log, nullptr);
  gst_object_unref(pad);
  gst_object_unref(sink);
  GstElement *filter = run.element("cf");
  run.set_state(GST_STATE_PLAYING);
  for (int step = 0; step < 6; step++) {
    run.run(0.4);
    if (step % 2 == 0) {
      run.set_state(GST_STATE_PAUSED);
      run.run(0.2);
      run.set_state(GST_STATE_PLAYING);
    } else {
      GstCaps *caps = gst_caps_from_string((step % 4 == 1 ? large : small).c_str());
      g_object_set(filter, "caps", caps, nullptr);
      gst_caps_unref(caps);
    }
  }
  run.run(0.4);
  gst_object_unref(filter);
  run.set_state(GST_STATE_NULL);

  std::lock_guard<std::mutex> guard(log.lock);
  const std::vector<Stamp> &stamps = log.stamps;
  ASSERT_GT(stamps.size(), 40u);
  EXPECT_GE(log.caps, 3u) << "caps changed twice";
  guint faults = 0;
  for (size_t i = 0; i < stamps.size(); i++) {
    SCOPED_TRACE(i);
    const Stamp &b = stamps[i];
    ASSERT_TRUE(GST_CLOCK_TIME_IS_VALID(b.pts));
    EXPECT_EQ(b.dts, b.pts);
    ASSERT_TRUE(GST_CLOCK_TIME_IS_VALID(b.duration));
    EXPECT_LE(b.duration, 33334 * GST_USECOND);
    if (i == 0) continue;
    const Stamp &a = stamps[i - 1];
    faults += b.pts <= a.pts || a.pts + a.duration > b.pts;
    EXPECT_GT(b.pts, a.pts);
    EXPECT_LE(a.pts + a.duration, b.pts) << "overlaps the buffer before";
    if (c.coded && b.stream != a.stream) {
      EXPECT_TRUE(b.key) << "a new stream starts with a key frame";
    }
  }
  EXPECT_EQ(faults, 0u) << "of " << stamps.size() << " buffers";
}

INSTANTIATE_TEST_SUITE_P(
    Formats, NonSyncingSinkTest,
    ::testing::Values(NonSyncingCase{"h264", "video/x-h264,stream-format=avc", true},
                      NonSyncingCase{"h265", "video/x-h265,stream-format=hvc1", true},
                      NonSyncingCase{"av1", "video/x-av1", true},
                      NonSyncingCase{"nv12", "video/x-raw,format=NV12", false}),
    [](const auto &info) { return std::string(info.param.name); });

/* ---- A realtime system clock ------------------------------------------------ */

/* The shared system clock switched to UNIX time, as NTP- or PTP-synchronised
 * applications do, drives the pipeline: timestamps as on the monotonic one.
 * (Run in a child process: a clock never goes back, so the shared clock
 * cannot be switched back for the other tests.) */
int realtime_clock_run() {
  kelm_sim_reset();
  GstClock *clock = gst_system_clock_obtain();
  g_object_set(clock, "clock-type", GST_CLOCK_TYPE_REALTIME, nullptr);
  int result = 0;
  {
    LivePipeline run(std::string("kelmsrc ! video/x-h264,stream-format=avc,") + k720 +
                     ",framerate=30/1 ! h264parse" + sink("video/x-h264", "0"));
    if (!run.ok()) return 1;
    gst_pipeline_use_clock(GST_PIPELINE(run.pipeline()), clock);
    run.set_state(GST_STATE_PLAYING);
    run.run(1.5);
    Seen &seen = run.seen();
    std::lock_guard<std::mutex> guard(seen.lock);
    if (seen.buffers < 30)
      result = 2;
    else if (seen.no_pts || seen.backwards)
      result = 3;
    else if (seen.running.front() > GST_SECOND)
      result = 4;
    else if (seen.late || !seen.qos_events)
      result = 5;
  }
  gst_object_unref(clock);
  return result;
}

TEST(TimingDeathTest, RealtimeSystemClock) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(_exit(realtime_clock_run()), testing::ExitedWithCode(0), "");
}

/* ---- Monolith mode ------------------------------------------------------------ */

struct MonolithCase {
  const char *name;
  bool base_time_0; /* the pipeline's clock time is running time */
};

void PrintTo(const MonolithCase &c, std::ostream *os) { *os << c.name; }

class MonolithTest : public TimingTest, public ::testing::WithParamInterface<MonolithCase> {};

/* Capture times as PTS, with the element's segments: running times keep
 * growing through a pause and a switch to the default mode and back, the
 * position starts near 0, and nothing is late. */
TEST_P(MonolithTest, ThroughPauseAndModeSwitch) {
  const MonolithCase &c = GetParam();
  LivePipeline run(std::string("kelmsrc name=src monolith-timestamp-mode=true ! "
                               "video/x-h264,stream-format=avc,") +
                   k720 + ",framerate=30/1 ! h264parse" + sink("video/x-h264", "0"));
  ASSERT_TRUE(run.ok());
  if (c.base_time_0) {
    gst_element_set_start_time(run.pipeline(), GST_CLOCK_TIME_NONE);
    gst_element_set_base_time(run.pipeline(), 0);
  }
  run.set_state(GST_STATE_PLAYING);
  run.run(0.7);
  gint64 position = -1;
  EXPECT_TRUE(gst_element_query_position(run.pipeline(), GST_FORMAT_TIME, &position));
  if (!c.base_time_0) {
    EXPECT_LT(position, 2 * GST_SECOND) << "position starts at 0";
  }
  run.set_state(GST_STATE_PAUSED);
  run.run(0.5);
  run.set_state(GST_STATE_PLAYING);
  run.run(0.7);
  GstElement *src = run.element("src");
  g_object_set(src, "monolith-timestamp-mode", FALSE, nullptr);
  run.run(0.7);
  g_object_set(src, "monolith-timestamp-mode", TRUE, nullptr);
  run.run(0.7);
  gst_object_unref(src);
  expect_on_time(run, 60);
}

INSTANTIATE_TEST_SUITE_P(Bases, MonolithTest,
                         ::testing::Values(MonolithCase{"base_time_0", true},
                                           MonolithCase{"base_time_not_0", false}),
                         [](const auto &info) { return std::string(info.param.name); });

/* ---- A consumer that stalls --------------------------------------------------- */

/* The sink stops taking buffers for 2 s: the camera drops what it cannot
 * keep; the first buffer after the gap is DISCONT and the source's QoS
 * message counts the frames the camera dropped. */
TEST_F(TimingTest, StalledConsumerGivesDiscontAndCount) {
  LivePipeline run(std::string("kelmsrc ! video/x-raw,format=NV12,") + k480 + ",framerate=30/1" +
                   sink("video/x-raw", nullptr));
  ASSERT_TRUE(run.ok());
  {
    std::lock_guard<std::mutex> guard(run.seen().lock);
    run.seen().stall_at = 10;
    run.seen().stall_us = 2 * G_USEC_PER_SEC;
  }
  run.set_state(GST_STATE_PLAYING);
  run.run(3.5);
  KelmSimCounters camera;
  kelm_sim_get_counters(&camera);
  Seen &seen = run.seen();
  std::lock_guard<std::mutex> guard(seen.lock);
  ASSERT_GT(seen.buffers, 20u);
  EXPECT_EQ(seen.backwards, 0u);
  /* The gap: the first buffer whose running time lies a second after the
   * one before it. */
  guint gap = 0;
  for (guint i = 1; i < seen.running.size(); i++)
    if (seen.running[i] - seen.running[i - 1] > GST_SECOND) gap = i;
  ASSERT_GT(gap, 0u) << "no gap";
  EXPECT_TRUE(seen.discont[gap]);
  for (guint i = 1; i < seen.discont.size(); i++) {
    if (i != gap) {
      EXPECT_FALSE(seen.discont[i]) << "buffer " << i;
    }
  }
  EXPECT_GE(camera.dropped_frames, 50u);
  /* Counted from the gap in capture times: within a frame of the camera's. */
  EXPECT_NEAR(double(run.reported_lost()), double(camera.dropped_frames + camera.missed_captures),
              1.0);
}

} /* namespace */
