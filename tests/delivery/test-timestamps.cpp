/* Presentation timestamps on every kind of element clock, frames captured
 * before the change to PLAYING, DISCONT and the QoS message after a gap, the
 * monolith segments, the latency answer and the reference timestamp meta.
 * Capture times are CLOCK_MONOTONIC microseconds; the element's clock is
 * the system clock on either time base, a GstTestClock, or none. */
#include <time.h>

#include <ostream>

#include <gst/check/gsttestclock.h>

#include "delivery-test.h"

namespace {

GstClockTime monotonic_now() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return GST_TIMESPEC_TO_TIME(now);
}

constexpr guint64 us(GstClockTime t) { return t / GST_USECOND; }

enum class ClockKind { kMonotonic, kRealtime, kTest, kNone };

/* The element's clock of a row.  kRealtime is a system clock on UNIX time,
 * as NTP-synchronised applications use.  (A clock never goes back: the
 * shared system clock, once switched to UNIX time, cannot be switched back
 * within a process, so the rows use a clock of their own.) */
class ElementClock {
 public:
  explicit ElementClock(ClockKind kind) {
    switch (kind) {
      case ClockKind::kMonotonic: clock_ = gst_system_clock_obtain(); break;
      case ClockKind::kRealtime:
        clock_ = GST_CLOCK(
            g_object_new(GST_TYPE_SYSTEM_CLOCK, "clock-type", GST_CLOCK_TYPE_REALTIME, nullptr));
        break;
      case ClockKind::kTest: clock_ = gst_test_clock_new_with_start_time(1000 * GST_SECOND); break;
      case ClockKind::kNone: break;
    }
  }
  ~ElementClock() {
    if (clock_) gst_object_unref(clock_);
  }
  ElementClock(const ElementClock &) = delete;
  ElementClock &operator=(const ElementClock &) = delete;
  void apply(GstElement *element) { gst_element_set_clock(element, clock_); }
  GstClockTime now() const { return clock_ ? gst_clock_get_time(clock_) : 0; }

 private:
  GstClock *clock_ = nullptr;
};

class TimestampTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    load_scenario(scripted_scenario());
  }
};

ScriptedFrame raw_frame(guint64 capture_us = 0, guint64 wall_us = 0) {
  ScriptedFrame f;
  f.type = KELM_FRAME_TYPE_YUV;
  f.timestamp = capture_us;
  f.custom_timestamp = wall_us;
  f.chunks = {{0x10, 0x20, 0x30, 0x40}};
  return f;
}

ScriptedFrame h264_delta_frame(guint64 capture_us = 0) {
  ScriptedFrame f;
  f.type = KELM_FRAME_TYPE_H264_P;
  f.timestamp = capture_us;
  f.header_size = 0;
  f.chunks = {sc(h264_p_slice())};
  return f;
}

/* Waits until the element is surely past its change to PLAYING, so that a
 * frame captured `age` before now counts as captured while playing. */
void settle_after_play() { g_usleep(100 * 1000); }

/* ---- Default mode: the running time of the capture ------------------------ */

struct DefaultModeCase {
  const char *name;
  ClockKind clock;
  GstClockTimeDiff running_now; /* running time at the moment the frame is queued */
  GstClockTimeDiff age;         /* before that moment; negative: ahead of it */
  GstClockTime low, high;       /* PTS bounds */
};

void PrintTo(const DefaultModeCase &c, std::ostream *os) { *os << c.name; }

class DefaultModeTest : public TimestampTest,
                        public ::testing::WithParamInterface<DefaultModeCase> {};

/* PTS = capture time in the clock's terms - base time, whatever the clock:
 * exact on the monotonic system clock, within the reading of two clocks on
 * the others; a capture ahead of now counts as now; a running time before 0
 * as 0; no clock, no PTS. */
TEST_P(DefaultModeTest, RunningTimeOfCapture) {
  const DefaultModeCase &c = GetParam();
  ElementClock clock(c.clock);
  SourceHarness src(kNv12Caps);
  clock.apply(src.element());
  src.start();
  settle_after_play();
  const GstClockTime clock_now = clock.now();
  const GstClockTime mono = c.clock == ClockKind::kMonotonic ? clock_now : monotonic_now();
  gst_element_set_base_time(src.element(),
                            GstClockTime(GstClockTimeDiff(clock_now) - c.running_now));
  queue_frame(raw_frame(us(GstClockTime(GstClockTimeDiff(mono) - c.age))));
  GstBuffer *buffer = src.pull();
  ASSERT_NE(buffer, nullptr);
  const GstClockTime pts = GST_BUFFER_PTS(buffer);
  if (c.low == GST_CLOCK_TIME_NONE) {
    EXPECT_EQ(pts, GST_CLOCK_TIME_NONE);
  } else {
    EXPECT_GE(pts, c.low);
    EXPECT_LE(pts, c.high);
  }
  EXPECT_EQ(GST_BUFFER_DTS(buffer), pts);
  EXPECT_EQ(GST_BUFFER_DURATION(buffer), 33333 * GST_USECOND) << "1/30 s in whole microseconds";
  gst_buffer_unref(buffer);
  EXPECT_TRUE(src.element_errors().empty());
}

constexpr GstClockTime kMs = GST_MSECOND;
/* The queued capture lies an exact number of microseconds before `mono`: a
 * few hundred nanoseconds of rounding. */
constexpr GstClockTime kUs = GST_USECOND;

INSTANTIATE_TEST_SUITE_P(
    Cases, DefaultModeTest,
    ::testing::Values(DefaultModeCase{"monotonic_40ms_ago", ClockKind::kMonotonic, 5 * GST_SECOND,
                                      40 * kMs, 4960 * kMs - kUs, 4960 * kMs},
                      DefaultModeCase{"monotonic_capture_ahead_counts_as_now",
                                      ClockKind::kMonotonic, 5 * GST_SECOND, -GST_SECOND,
                                      5 * GST_SECOND, 5500 * kMs},
                      DefaultModeCase{"monotonic_before_running_time_0", ClockKind::kMonotonic,
                                      -GST_SECOND, 40 * kMs, 0, 0},
                      DefaultModeCase{"realtime_system_clock_40ms_ago", ClockKind::kRealtime,
                                      5 * GST_SECOND, 40 * kMs, 4955 * kMs, 4965 * kMs},
                      /* A clock that stands still: the frame ages while it is taken. */
                      DefaultModeCase{"test_clock_40ms_ago", ClockKind::kTest, 5 * GST_SECOND,
                                      40 * kMs, 4460 * kMs, 4960 * kMs},
                      DefaultModeCase{"no_clock", ClockKind::kNone, 0, 0, GST_CLOCK_TIME_NONE,
                                      GST_CLOCK_TIME_NONE}),
    [](const auto &info) { return std::string(info.param.name); });

/* The clock's time base is read when the element first sees the clock, not
 * for every frame: a system clock switched to UNIX time while playing (as
 * an application does once NTP has synchronised) still gives the running
 * time of the capture from the next frame on. */
TEST_F(TimestampTest, ClockTypeChangedWhilePlaying) {
  GstClock *clock = GST_CLOCK(g_object_new(GST_TYPE_SYSTEM_CLOCK, nullptr));
  SourceHarness src(kNv12Caps);
  gst_element_set_clock(src.element(), clock);
  src.play();
  settle_after_play();
  GstClockTime running_now = 5 * GST_SECOND;
  for (GstClockType type : {GST_CLOCK_TYPE_MONOTONIC, GST_CLOCK_TYPE_REALTIME}) {
    SCOPED_TRACE(type == GST_CLOCK_TYPE_REALTIME ? "realtime" : "monotonic");
    g_object_set(clock, "clock-type", type, nullptr);
    gst_element_set_base_time(src.element(), gst_clock_get_time(clock) - running_now);
    queue_frame(raw_frame(us(monotonic_now() - 40 * kMs)));
    GstBuffer *buffer = src.pull();
    ASSERT_NE(buffer, nullptr);
    EXPECT_GE(GST_BUFFER_PTS(buffer), running_now - 45 * kMs);
    EXPECT_LE(GST_BUFFER_PTS(buffer), running_now - 35 * kMs);
    gst_buffer_unref(buffer);
    running_now += GST_SECOND;
  }
  EXPECT_TRUE(src.element_errors().empty());
  gst_object_unref(clock);
}

/* ---- Frames captured before the change to PLAYING ------------------------- */

struct StaleCase {
  const char *name;
  const char *caps;
  std::vector<ScriptedFrame> frames; /* queued after PLAYING, in order */
  std::vector<bool> stale;           /* captured a second before PLAYING */
  guint delivered;                   /* index of the first frame pushed */
  guint key_requests;
};

void PrintTo(const StaleCase &c, std::ostream *os) { *os << c.name; }

class StaleFrameTest : public TimestampTest, public ::testing::WithParamInterface<StaleCase> {};

/* Dropped, and so are the delta frames that refer to them up to a key frame,
 * which the element asks for; the first frame pushed after them is DISCONT
 * and its PTS never lies before running time 0. */
TEST_P(StaleFrameTest, DroppedUntilACurrentFrame) {
  const StaleCase &c = GetParam();
  ElementClock clock(ClockKind::kMonotonic);
  SourceHarness src(c.caps);
  clock.apply(src.element());
  gst_element_set_base_time(src.element(), clock.now());
  src.start();
  const guint64 played = us(monotonic_now());
  for (gsize i = 0; i < c.frames.size(); i++) {
    ScriptedFrame f = c.frames[i];
    if (c.stale[i]) f.timestamp = played - G_USEC_PER_SEC;
    f.custom_timestamp = i + 1;
    queue_frame(f);
  }
  GstBuffer *buffer = src.pull();
  ASSERT_NE(buffer, nullptr);
  GstCaps *unix_caps = gst_caps_new_empty_simple("timestamp/x-unix");
  GstReferenceTimestampMeta *meta = gst_buffer_get_reference_timestamp_meta(buffer, unix_caps);
  gst_caps_unref(unix_caps);
  ASSERT_NE(meta, nullptr);
  EXPECT_EQ(meta->timestamp, (c.delivered + 1) * GST_USECOND) << "the frame pushed first";
  EXPECT_TRUE(GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DISCONT));
  EXPECT_TRUE(GST_BUFFER_PTS_IS_VALID(buffer));
  EXPECT_LT(GST_BUFFER_PTS(buffer), 10 * GST_SECOND);
  gst_buffer_unref(buffer);
  EXPECT_EQ(kelm_sim_call_count("kelm_stream_force_key_frame"), c.key_requests);
  EXPECT_TRUE(src.element_errors().empty());
  src.teardown();
  EXPECT_EQ(counters().given_back, c.frames.size());
}

INSTANTIATE_TEST_SUITE_P(Cases, StaleFrameTest,
                         ::testing::Values(StaleCase{"raw_two_stale",
                                                     kNv12Caps,
                                                     {raw_frame(), raw_frame(), raw_frame()},
                                                     {true, true, false},
                                                     2,
                                                     0},
                                           StaleCase{"h264_stale_key_then_deltas_until_key",
                                                     kH264AvcCaps,
                                                     {h264_key_frame(), h264_delta_frame(),
                                                      h264_delta_frame(), h264_key_frame()},
                                                     {true, false, false, false},
                                                     3,
                                                     1},
                                           StaleCase{"h264_two_stale_one_request",
                                                     kH264AvcCaps,
                                                     {h264_key_frame(), h264_delta_frame(),
                                                      h264_key_frame()},
                                                     {true, true, false},
                                                     2,
                                                     1}),
                         [](const auto &info) { return std::string(info.param.name); });

/* ---- Gaps in capture times ------------------------------------------------ */

struct GapCase {
  const char *name;
  std::vector<guint64> captures_us; /* offsets from a common later capture time */
  std::vector<guint> discont;       /* indices of buffers with DISCONT (0: GstBaseSrc's) */
  guint64 lost;                     /* frames the QoS message counts; 0 = no message */
};

void PrintTo(const GapCase &c, std::ostream *os) { *os << c.name; }

class GapTest : public TimestampTest, public ::testing::WithParamInterface<GapCase> {};

/* At 30 fps, a gap of more than 1.5 frame periods is frames the camera lost:
 * the next buffer is DISCONT and a QoS message counts them (format buffers:
 * processed so far, dropped). */
TEST_P(GapTest, DiscontAndQosAfterLostFrames) {
  const GapCase &c = GetParam();
  SourceHarness src(kNv12Caps);
  GstBus *bus = gst_element_get_bus(src.element());
  src.start();
  for (guint64 offset : c.captures_us) queue_frame(raw_frame(later_capture_us(offset)));
  std::vector<guint> discont;
  for (guint i = 0; i < c.captures_us.size(); i++) {
    GstBuffer *buffer = src.pull();
    ASSERT_NE(buffer, nullptr) << "buffer " << i;
    if (GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DISCONT)) discont.push_back(i);
    gst_buffer_unref(buffer);
  }
  EXPECT_EQ(discont, c.discont);
  GstMessage *qos = gst_bus_pop_filtered(bus, GST_MESSAGE_QOS);
  if (c.lost == 0) {
    EXPECT_EQ(qos, nullptr);
  } else {
    ASSERT_NE(qos, nullptr);
    gboolean live = FALSE;
    guint64 running, stream, timestamp, duration;
    gst_message_parse_qos(qos, &live, &running, &stream, &timestamp, &duration);
    EXPECT_TRUE(live);
    EXPECT_EQ(duration, c.lost * gst_util_uint64_scale_int(GST_SECOND, 1, 30));
    GstFormat format;
    guint64 processed, dropped;
    gst_message_parse_qos_stats(qos, &format, &processed, &dropped);
    EXPECT_EQ(format, GST_FORMAT_BUFFERS);
    EXPECT_EQ(dropped, c.lost);
    EXPECT_EQ(processed, guint64(c.discont.back()));
  }
  if (qos) gst_message_unref(qos);
  gst_object_unref(bus);
}

INSTANTIATE_TEST_SUITE_P(Cases, GapTest,
                         ::testing::Values(GapCase{"steady", {0, 33333, 66667, 100000}, {0}, 0},
                                           GapCase{"gap_of_1_4_periods", {0, 33333, 80000}, {0}, 0},
                                           GapCase{
                                               "five_lost", {0, 33333, 66667, 266667}, {0, 3}, 5}),
                         [](const auto &info) { return std::string(info.param.name); });

/* A coded stream: the first buffer after frames the camera lost is DISCONT;
 * the camera skips frames before it encodes them, so the delta frames after
 * the gap still have their references and go on, and no key frame is asked
 * for (frames the element itself drops are another matter: above). */
struct LostFramesCase {
  const char *name;
  std::vector<guint64> captures_us; /* a key frame, then delta frames */
  std::vector<guint> discont;       /* indices of buffers with DISCONT (0: GstBaseSrc's) */
};

void PrintTo(const LostFramesCase &c, std::ostream *os) { *os << c.name; }

class LostFramesTest : public TimestampTest,
                       public ::testing::WithParamInterface<LostFramesCase> {};

TEST_P(LostFramesTest, DeltaFramesGoOn) {
  const LostFramesCase &c = GetParam();
  SourceHarness src(kH264AvcCaps);
  src.start();
  for (gsize i = 0; i < c.captures_us.size(); i++) {
    ScriptedFrame f = i == 0 ? h264_key_frame() : h264_delta_frame();
    f.timestamp = later_capture_us(c.captures_us[i]);
    queue_frame(f);
  }
  std::vector<guint> discont;
  for (guint i = 0; i < c.captures_us.size(); i++) {
    GstBuffer *buffer = src.pull();
    ASSERT_NE(buffer, nullptr) << "buffer " << i;
    EXPECT_EQ(GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT), i > 0);
    if (GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DISCONT)) discont.push_back(i);
    gst_buffer_unref(buffer);
  }
  EXPECT_EQ(discont, c.discont);
  EXPECT_EQ(kelm_sim_call_count("kelm_stream_force_key_frame"), 0u);
  EXPECT_TRUE(src.element_errors().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LostFramesTest,
    ::testing::Values(LostFramesCase{"steady", {0, 33333, 66667, 100000}, {0}},
                      LostFramesCase{"two_lost", {0, 33333, 133333, 166667}, {0, 2}},
                      LostFramesCase{"two_gaps", {0, 100000, 133333, 233333, 266667}, {0, 1, 3}}),
    [](const auto &info) { return std::string(info.param.name); });

/* ---- Each buffer after the one before -------------------------------------- */

struct BufferTimesCase {
  const char *name;
  std::vector<guint64> captures_us; /* offsets from a common capture time */
  guint on_time_from; /* this buffer and all after it have their own time again */
};

void PrintTo(const BufferTimesCase &c, std::ostream *os) { *os << c.name; }

class BufferTimesTest : public TimestampTest,
                        public ::testing::WithParamInterface<BufferTimesCase> {};

/* Each buffer begins where the one before ends: PTS only grow, PTS plus
 * duration never passes the next PTS, DTS = PTS.  A frame of the running
 * stream captured before the last buffer ends is stamped at that end
 * (never before its own capture) with a duration shortened by as much, down
 * to a quarter of a frame period, and the frames after it soon have their
 * own times again.  Nothing is dropped.  (After a pause or at a new stream
 * such frames are dropped instead: the pipelines of tests/timing.)  (Monolith mode without a clock: PTS = capture time
 * for a frame on time.) */
TEST_P(BufferTimesTest, EachStartsWhereTheLastEnds) {
  const BufferTimesCase &c = GetParam();
  SourceHarness src(kNv12Caps);
  gst_element_set_clock(src.element(), nullptr);
  g_object_set(src.element(), "monolith-timestamp-mode", TRUE, nullptr);
  src.start();
  for (guint64 offset : c.captures_us) queue_frame(raw_frame(later_capture_us(offset)));
  const GstClockTime period = 33333 * GST_USECOND; /* 30/1 in whole microseconds */
  GstClockTime end = 0;
  for (guint i = 0; i < c.captures_us.size(); i++) {
    SCOPED_TRACE(i);
    GstBuffer *buffer = src.pull();
    ASSERT_NE(buffer, nullptr);
    const GstClockTime capture = later_capture_us(c.captures_us[i]) * GST_USECOND;
    const GstClockTime pts = GST_BUFFER_PTS(buffer), duration = GST_BUFFER_DURATION(buffer);
    EXPECT_EQ(GST_BUFFER_DTS(buffer), pts);
    EXPECT_GE(pts, capture);
    if (i > 0) {
      EXPECT_GE(pts, end) << "overlaps the buffer before";
      EXPECT_EQ(pts, MAX(capture, end)) << "stamped where the one before ends";
    }
    EXPECT_LE(duration, period);
    EXPECT_GE(duration, period / 4);
    if (i >= c.on_time_from) {
      EXPECT_EQ(pts, capture);
      EXPECT_EQ(duration, period);
    }
    end = pts + duration;
    gst_buffer_unref(buffer);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BufferTimesTest,
    ::testing::Values(
        BufferTimesCase{"steady", {0, 33333, 66667, 100000}, 0},
        BufferTimesCase{"captured_early_by_jitter", {0, 33000, 66667, 100000}, 2},
        BufferTimesCase{"a_late_capture_then_on_time", {0, 43333, 66667, 100000}, 3},
        BufferTimesCase{"captured_within_a_frame", {0, 10000, 43333, 76667}, 2},
        BufferTimesCase{"same_capture_twice", {0, 33333, 33333, 66667, 100000, 133333}, 4},
        BufferTimesCase{
            "captured_before_the_last_buffer", {0, 33333, 66667, 40000, 73333, 106667, 140000},
            6}),
    [](const auto &info) { return std::string(info.param.name); });

/* ---- Monolith mode: capture times with a segment of the element's own ----- */

struct MonolithCase {
  const char *name;
  ClockKind clock;
  GstClockTimeDiff running_now; /* at play; 0 with the monotonic clock: base time 0 */
};

void PrintTo(const MonolithCase &c, std::ostream *os) { *os << c.name; }

class MonolithTest : public TimestampTest, public ::testing::WithParamInterface<MonolithCase> {};

std::vector<GstSegment> segments_of(const std::vector<GstEvent *> &events) {
  std::vector<GstSegment> out;
  for (GstEvent *e : events)
    if (GST_EVENT_TYPE(e) == GST_EVENT_SEGMENT) {
      const GstSegment *s;
      gst_event_parse_segment(e, &s);
      out.push_back(*s);
    }
  return out;
}

/* The segment in force for one buffer pulled now: the last one sent. */
GstSegment pull_with_segment(SourceHarness &src, GstClockTime *pts) {
  GstBuffer *buffer = src.pull();
  EXPECT_NE(buffer, nullptr);
  *pts = buffer ? GST_BUFFER_PTS(buffer) : GST_CLOCK_TIME_NONE;
  if (buffer) gst_buffer_unref(buffer);
  auto events = src.take_events();
  auto segments = segments_of(events);
  for (GstEvent *e : events) gst_event_unref(e);
  GstSegment none;
  gst_segment_init(&none, GST_FORMAT_UNDEFINED);
  return segments.empty() ? none : segments.back();
}

/* PTS = capture time; running time = capture time - base time (in the
 * clock's terms) and position = running time, through a change of base time
 * (a pause) and a switch back to the default mode. */
TEST_P(MonolithTest, RunningTimeAndPositionFromTheBaseTime) {
  const MonolithCase &c = GetParam();
  ElementClock clock(c.clock);
  SourceHarness src(kNv12Caps);
  clock.apply(src.element());
  g_object_set(src.element(), "monolith-timestamp-mode", TRUE, nullptr);
  GstClockTime base = c.running_now == 0 ? 0 : clock.now() - c.running_now;
  gst_element_set_base_time(src.element(), base);
  src.start();
  /* The running time of a capture at `mono`, in the clock's terms. */
  const auto running_of = [&](GstClockTime mono) {
    const GstClockTimeDiff offset =
        c.clock == ClockKind::kMonotonic
            ? 0
            : GstClockTimeDiff(clock.now()) - GstClockTimeDiff(monotonic_now());
    return offset + GstClockTimeDiff(mono) - GstClockTimeDiff(base);
  };
  const GstClockTime tolerance = c.clock == ClockKind::kMonotonic ? 0 : 5 * GST_MSECOND;

  /* A pause of 2 s moves the base time on by 2 s; the frames after it are
   * captured 2 s later (their capture times may lie ahead of now). */
  GstClockTime paused = 0;
  for (int step = 0; step < 3; step++) {
    SCOPED_TRACE(step);
    /* Frames come a few frame periods apart. */
    if (step > 0) g_usleep(100 * 1000);
    if (step == 1) {
      paused = 2 * GST_SECOND;
      base += paused;
      gst_element_set_base_time(src.element(), base);
    }
    if (step == 2) {
      /* Captures come at now again: as if the clock had run through the
       * pause, the base time goes back by it. */
      base -= paused;
      paused = 0;
      gst_element_set_base_time(src.element(), base);
      g_object_set(src.element(), "monolith-timestamp-mode", FALSE, nullptr);
    }
    const guint64 capture_us = us(monotonic_now() + paused);
    queue_frame(raw_frame(capture_us));
    GstClockTime pts;
    const GstSegment segment = pull_with_segment(src, &pts);
    ASSERT_EQ(segment.format, GST_FORMAT_TIME) << "a new segment before the buffer";
    const GstClockTimeDiff expected = running_of(capture_us * 1000);
    const GstClockTimeDiff running = gst_segment_to_running_time(&segment, GST_FORMAT_TIME, pts);
    const GstClockTimeDiff position = gst_segment_to_stream_time(&segment, GST_FORMAT_TIME, pts);
    EXPECT_NEAR(running, expected, tolerance);
    EXPECT_EQ(position, running);
    if (step < 2) {
      EXPECT_EQ(pts, capture_us * 1000);
    } else {
      EXPECT_EQ(GstClockTimeDiff(pts), running) << "default mode: PTS = running time";
      EXPECT_EQ(segment.start, 0u);
    }
  }
  /* Further buffers of a segment come without a new one. */
  queue_frame(raw_frame());
  GstClockTime pts;
  EXPECT_EQ(pull_with_segment(src, &pts).format, GST_FORMAT_UNDEFINED);
  EXPECT_TRUE(src.element_errors().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MonolithTest,
    ::testing::Values(MonolithCase{"base_time_0", ClockKind::kMonotonic, 0},
                      MonolithCase{"base_time_10s_ago", ClockKind::kMonotonic, 10 * GST_SECOND},
                      MonolithCase{"realtime_system_clock", ClockKind::kRealtime, 10 * GST_SECOND}),
    [](const auto &info) { return std::string(info.param.name); });

/* Without a clock running time starts with the first buffer. */
TEST_F(TimestampTest, MonolithWithoutClockStartsAtTheFirstBuffer) {
  SourceHarness src(kNv12Caps);
  gst_element_set_clock(src.element(), nullptr);
  g_object_set(src.element(), "monolith-timestamp-mode", TRUE, nullptr);
  src.start();
  const guint64 first = later_capture_us();
  queue_frame(raw_frame(first));
  GstClockTime pts;
  const GstSegment segment = pull_with_segment(src, &pts);
  EXPECT_EQ(pts, first * 1000);
  EXPECT_EQ(segment.start, first * 1000);
  EXPECT_EQ(segment.time, 0u);
}

/* ---- Latency --------------------------------------------------------------- */

/* What the latency answer is for frames that took `delay` from capture to
 * push: a quarter more, at least 2 ms more, in whole milliseconds. */
GstClockTime latency_for(GstClockTime delay) {
  return (delay + MAX(delay / 4, 2 * GST_MSECOND) + GST_MSECOND - 1) / GST_MSECOND * GST_MSECOND;
}

/* Live; the minimum covers the longest delay from capture to push measured
 * so far on frames the element waited for, with its margin: frames captured 30 ms, then 80 ms, then 10 ms
 * before they are queued raise it twice (with a latency message, as the
 * pipeline had asked before) and never lower it; the maximum adds the
 * camera's buffers in frame periods (as long again a frame may wait).  Each figure lies between what the frame had
 * taken when it was queued and when it was pulled. */
TEST_F(TimestampTest, LatencyCoversTheLongestDelay) {
  load_scenario(R"({"channels": [{"number": 1, "source": "scripted", "pool_size": 3}]})");
  SourceHarness src(kNv12Caps);
  GstBus *bus = gst_element_get_bus(src.element());
  EXPECT_EQ(src.latency().min, 0u) << "nothing measured before the first frame";
  src.start();
  g_usleep(150 * 1000); /* the frames below are captured while playing */
  GstClockTime longest = 0, longest_bound = 0;
  guint asked = 1;
  for (GstClockTime age : {30 * kMs, 80 * kMs, 10 * kMs}) {
    SCOPED_TRACE(GST_TIME_AS_MSECONDS(age));
    /* The element waits for the frame: after it took the last one it asked
     * the camera again and found none. */
    for (int i = 0; i < 10000 && kelm_sim_call_count("kelm_stream_get_buffer") < asked; i++)
      g_usleep(1000);
    asked = kelm_sim_call_count("kelm_stream_get_buffer") + 2;
    const GstClockTime queued = monotonic_now();
    queue_frame(raw_frame(us(queued - age)));
    GstBuffer *buffer = src.pull();
    ASSERT_NE(buffer, nullptr);
    const GstClockTime pulled = monotonic_now();
    gst_buffer_unref(buffer);
    const bool longer = age > longest;
    if (longer) {
      longest = age;
      longest_bound = pulled - queued + age;
    }
    bool posted = false;
    while (GstMessage *message = gst_bus_pop_filtered(bus, GST_MESSAGE_LATENCY)) {
      posted = true;
      gst_message_unref(message);
    }
    EXPECT_EQ(posted, longer) << "a latency message";
    const LatencyAnswer latency = src.latency();
    ASSERT_TRUE(latency.answered);
    EXPECT_TRUE(latency.live);
    EXPECT_GE(latency.min, latency_for(longest));
    EXPECT_LE(latency.min, latency_for(longest_bound));
    EXPECT_EQ(latency.max, latency.min + 3 * 33333333u);
  }
  gst_object_unref(bus);
}

/* ---- Reference timestamp meta ---------------------------------------------- */

/* Every buffer carries exactly one "timestamp/x-unix" meta: wall-clock time
 * in nanoseconds, no duration. */
TEST_F(TimestampTest, ReferenceTimestampMetaOnEveryBuffer) {
  const guint64 walls[] = {1700000000000001, 1700000000033334, 1700000000066667};
  SourceHarness src(kNv12Caps);
  src.start();
  for (guint64 w : walls) queue_frame(raw_frame(0, w));
  GstCaps *unix_caps = gst_caps_new_empty_simple("timestamp/x-unix");
  for (guint64 w : walls) {
    GstBuffer *buffer = src.pull();
    ASSERT_NE(buffer, nullptr);
    guint metas = 0;
    gpointer state = nullptr;
    while (GstMeta *m = gst_buffer_iterate_meta_filtered(buffer, &state,
                                                         GST_REFERENCE_TIMESTAMP_META_API_TYPE)) {
      auto *meta = reinterpret_cast<GstReferenceTimestampMeta *>(m);
      metas++;
      EXPECT_TRUE(gst_caps_is_equal(meta->reference, unix_caps));
      EXPECT_EQ(meta->timestamp, w * 1000);
      EXPECT_EQ(meta->duration, GST_CLOCK_TIME_NONE);
    }
    EXPECT_EQ(metas, 1u);
    gst_buffer_unref(buffer);
  }
  gst_caps_unref(unix_caps);
}

} /* namespace */
