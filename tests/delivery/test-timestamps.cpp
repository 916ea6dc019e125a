// Presentation timestamps in both timestamp modes, the monolith segment and
// the reference timestamp meta.  The system clock (the time base of capture
// times) and the element's clock are both GstTestClocks, so every expected
// value is exact.
#include <ostream>
#include <gst/check/gsttestclock.h>

#include "delivery-test.h"

namespace {

constexpr GstClockTime kSystemNow = 55 * GST_SECOND;

// Capture times are given in microseconds.
constexpr guint64 us(GstClockTime t) { return t / GST_USECOND; }

class TimestampTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    load_scenario(scripted_scenario());
    system_clock_ = gst_test_clock_new_with_start_time(kSystemNow);
    gst_system_clock_set_default(system_clock_);
  }
  void TearDown() override {
    gst_system_clock_set_default(nullptr);
    gst_object_unref(system_clock_);
    SimTest::TearDown();
  }
  GstClock *system_clock_ = nullptr;
};

ScriptedFrame frame_at(guint64 capture_us, guint64 wall_us = 1700000000000000) {
  ScriptedFrame f;
  f.type = KELM_FRAME_TYPE_YUV;
  f.timestamp = capture_us;
  f.custom_timestamp = wall_us;
  f.chunks = {{0x10, 0x20, 0x30, 0x40}};
  return f;
}

enum class ClockKind { kTest, kNone };

struct DefaultModeCase {
  const char *name;
  ClockKind clock;
  GstClockTime base_time, clock_time;
  guint64 capture_us;
  GstClockTime pts;
};

// gtest names the row instead of dumping its bytes.
void PrintTo(const DefaultModeCase &c, std::ostream *os) { *os << c.name; }

class DefaultModeTest : public TimestampTest,
                        public ::testing::WithParamInterface<DefaultModeCase> {};

// The PTS is the running time of the moment of capture.
TEST_P(DefaultModeTest, RunningTimeOfCapture) {
  const DefaultModeCase &c = GetParam();
  SourceHarness src(kNv12Caps);
  switch (c.clock) {
    case ClockKind::kTest:
      gst_harness_use_testclock(src.harness());
      ASSERT_TRUE(gst_harness_set_time(src.harness(), c.clock_time));
      break;
    case ClockKind::kNone:
      gst_element_set_clock(src.element(), nullptr);
      break;
  }
  gst_element_set_base_time(src.element(), c.base_time);
  src.play();
  queue_frame(frame_at(c.capture_us));
  GstBuffer *buffer = src.pull();
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(GST_BUFFER_PTS(buffer), c.pts);
  // No B-frames: decode order is presentation order.  One frame period
  // of the caps' 30/1.
  EXPECT_EQ(GST_BUFFER_DTS(buffer), c.pts);
  EXPECT_EQ(GST_BUFFER_DURATION(buffer), gst_util_uint64_scale_int(GST_SECOND, 1, 30));
  gst_buffer_unref(buffer);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DefaultModeTest,
    ::testing::Values(
        // running 5 s, captured 40 ms ago
        DefaultModeCase{"captured_40ms_ago", ClockKind::kTest, 10 * GST_SECOND, 15 * GST_SECOND,
                        us(kSystemNow - 40 * GST_MSECOND), 4960 * GST_MSECOND},
        DefaultModeCase{"age_equals_running_time", ClockKind::kTest, 10 * GST_SECOND,
                        15 * GST_SECOND, us(kSystemNow - 5 * GST_SECOND), 0},
        DefaultModeCase{"captured_before_playing", ClockKind::kTest, 10 * GST_SECOND,
                        15 * GST_SECOND, us(kSystemNow - 9 * GST_SECOND), 0},
        DefaultModeCase{"capture_after_now_wraps", ClockKind::kTest, 10 * GST_SECOND,
                        15 * GST_SECOND, us(kSystemNow + GST_SECOND), 0},
        DefaultModeCase{"no_clock", ClockKind::kNone, 0, 0, us(kSystemNow), GST_CLOCK_TIME_NONE}),
    [](const auto &info) { return std::string(info.param.name); });

struct MonolithCase {
  const char *name;
  GstClockTime base_time;
};

// gtest names the row instead of dumping its bytes.
void PrintTo(const MonolithCase &c, std::ostream *os) { *os << c.name; }

class MonolithTest : public TimestampTest,
                     public ::testing::WithParamInterface<MonolithCase> {};

std::vector<const GstSegment *> segments_of(const std::vector<GstEvent *> &events) {
  std::vector<const GstSegment *> out;
  for (GstEvent *e : events)
    if (GST_EVENT_TYPE(e) == GST_EVENT_SEGMENT) {
      const GstSegment *s;
      gst_event_parse_segment(e, &s);
      out.push_back(s);
    }
  return out;
}

// The PTS is the capture time; the element's own segment, sent once per
// start ahead of the first buffer, starts at 0 when base time is 0 (running
// time = capture time) and at the first capture otherwise.
TEST_P(MonolithTest, CaptureTimeAndOwnSegment) {
  const MonolithCase &c = GetParam();
  const guint64 first = 1234500000, second = 1234533333;
  queue_frame(frame_at(first));
  queue_frame(frame_at(second));
  SourceHarness src(kNv12Caps);
  g_object_set(src.element(), "monolith-timestamp-mode", TRUE, nullptr);
  gst_harness_use_testclock(src.harness());
  gst_element_set_base_time(src.element(), c.base_time);
  const GstClockTime expected_start = c.base_time == 0 ? 0 : first * 1000;

  for (int run = 0; run < 2; run++) {
    src.play();
    GstBuffer *b1 = src.pull();
    ASSERT_NE(b1, nullptr) << "run " << run;
    EXPECT_EQ(GST_BUFFER_PTS(b1), first * 1000);
    GstBuffer *b2 = src.pull();
    ASSERT_NE(b2, nullptr);
    EXPECT_EQ(GST_BUFFER_PTS(b2), second * 1000);
    gst_buffer_unref(b1);
    gst_buffer_unref(b2);

    // The last segment before the first buffer is the element's; none
    // comes between the buffers.
    const auto log = src.flow_log();
    std::vector<std::string> since_start;
    for (auto it = log.rbegin(); it != log.rend() && *it != "stream-start"; ++it)
      since_start.insert(since_start.begin(), *it);
    const auto b = std::find(since_start.begin(), since_start.end(), "buffer");
    ASSERT_NE(b, since_start.end());
    EXPECT_NE(std::find(since_start.begin(), b, "segment"), b);
    EXPECT_EQ(std::find(b, since_start.end(), "segment"), since_start.end());
    auto events = src.take_events();
    auto segments = segments_of(events);
    ASSERT_FALSE(segments.empty());
    const GstSegment *own = segments.back();
    EXPECT_EQ(own->format, GST_FORMAT_TIME);
    EXPECT_EQ(own->start, expected_start);
    EXPECT_EQ(own->time, expected_start);
    EXPECT_EQ(own->stop, GST_CLOCK_TIME_NONE);
    for (GstEvent *e : events) gst_event_unref(e);

    // Stop and start again: a new segment from the new run's first frame.
    ASSERT_EQ(gst_element_set_state(src.element(), GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
    queue_frame(frame_at(first));
    queue_frame(frame_at(second));
    gst_element_set_base_time(src.element(), c.base_time);
  }
  src.teardown();
  EXPECT_EQ(counters().given_back, 4u);
}

INSTANTIATE_TEST_SUITE_P(Cases, MonolithTest,
                         ::testing::Values(MonolithCase{"base_time_0", 0},
                                           MonolithCase{"base_time_10s", 10 * GST_SECOND}),
                         [](const auto &info) { return std::string(info.param.name); });

// Every buffer carries exactly one "timestamp/x-unix" meta: wall-clock time
// in nanoseconds, no duration.
TEST_F(TimestampTest, ReferenceTimestampMetaOnEveryBuffer) {
  const guint64 walls[] = {1700000000000001, 1700000000033334, 1700000000066667};
  for (guint64 w : walls) queue_frame(frame_at(us(kSystemNow), w));
  SourceHarness src(kNv12Caps);
  src.play();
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

}  // namespace
