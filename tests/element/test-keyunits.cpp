/* Key-unit requests with a running time, as recording elements send them:
 * kelmsrc on the simulated camera's generated (paced, encoded) source, with
 * key frames otherwise only at the start.  What left the source pad is read
 * in order: the key frame that answers a request, where it falls against
 * the request's running time and against the moment the library was asked
 * (from the camera's call trace), and the downstream force-key-unit event in
 * front of it.  No assertion depends on how fast the machine is: a machine
 * too slow to ask in time makes the key frame later, and the checks then
 * hold the element to the frame the library could still make one. */
#include <gst/video/video-event.h>
#include <glib/gstdio.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "element-test.h"

namespace {

constexpr const char *kCaps =
    "video/x-h264,stream-format=avc,alignment=au,width=320,height=240,framerate=30/1";
constexpr GstClockTime kFrame = GST_SECOND / 30;

/* One item that left the source pad. */
struct Item {
  bool buffer = false;
  bool key = false; /* buffer: not a delta unit */
  GstClockTime pts = GST_CLOCK_TIME_NONE;
  bool force_key_unit = false; /* a downstream force-key-unit event */
  GstClockTime timestamp = GST_CLOCK_TIME_NONE, running_time = GST_CLOCK_TIME_NONE;
  gboolean all_headers = FALSE;
  guint count = 0;
};

/* Records buffers and downstream events on the element's source pad. */
class Flow {
 public:
  explicit Flow(GstPad *pad) : pad_(GST_PAD(gst_object_ref(pad))) {
    id_ = gst_pad_add_probe(
        pad_, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
        record, this, nullptr);
  }
  ~Flow() {
    gst_pad_remove_probe(pad_, id_);
    gst_object_unref(pad_);
  }
  std::vector<Item> items() {
    std::lock_guard<std::mutex> hold(lock_);
    return items_;
  }

 private:
  static GstPadProbeReturn record(GstPad *, GstPadProbeInfo *info, gpointer data) {
    Flow *self = static_cast<Flow *>(data);
    Item item;
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
      GstBuffer *b = GST_PAD_PROBE_INFO_BUFFER(info);
      item.buffer = true;
      item.key = !GST_BUFFER_FLAG_IS_SET(b, GST_BUFFER_FLAG_DELTA_UNIT);
      item.pts = GST_BUFFER_PTS(b);
    } else {
      GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
      if (!gst_video_event_is_force_key_unit(event)) return GST_PAD_PROBE_OK;
      item.force_key_unit = true;
      gst_video_event_parse_downstream_force_key_unit(
          event, &item.timestamp, nullptr, &item.running_time, &item.all_headers, &item.count);
    }
    std::lock_guard<std::mutex> hold(self->lock_);
    self->items_.push_back(item);
    return GST_PAD_PROBE_OK;
  }
  GstPad *pad_;
  gulong id_;
  std::mutex lock_;
  std::vector<Item> items_;
};

class KeyUnits : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(kelm_sim_load_scenario(
        "{\"channels\": [{\"number\": 1, \"resolutions\": [\"320x240\"]}]}", &error))
        << error->message;
  }
};

/* The running time of the pipeline's clock now. */
GstClockTime running_time_of_last(SourceHarness &source) {
  g_autoptr(GstClock) clock = gst_element_get_clock(source.element());
  return gst_clock_get_time(clock) - gst_element_get_base_time(source.element());
}

/* Pulls buffers until one is a key frame or `max` came; its PTS, or NONE. */
GstClockTime pull_until_key(SourceHarness &source, int max) {
  GstClockTime key_pts = GST_CLOCK_TIME_NONE;
  run_bounded("pulling buffers", [&] {
    for (int i = 0; i < max && key_pts == GST_CLOCK_TIME_NONE; ++i) {
      GstBuffer *buffer = gst_harness_pull(source.harness());
      if (!buffer) return;
      if (!GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT))
        key_pts = GST_BUFFER_PTS(buffer);
      gst_buffer_unref(buffer);
    }
  });
  return key_pts;
}

enum class When { ON_A_FRAME, BETWEEN_FRAMES, ON_OWN_KEY_FRAME, NONE, PAST };

struct KeyUnitCase {
  const char *name;
  When when;
};

const KeyUnitCase key_unit_cases[] = {
    /* 300 ms after a frame: the time of a frame, as a recorder's cut after
     * a whole number of frames is (capture jitter puts that frame on
     * either side of it). */
    {"at a later running time on a frame", When::ON_A_FRAME},
    {"at a later running time between frames", When::BETWEEN_FRAMES},
    /* The camera's own key frames every 10 frames, the time on one. */
    {"at a later running time on the camera's own key frame", When::ON_OWN_KEY_FRAME},
    {"without a running time", When::NONE},
    {"at a running time already past", When::PAST},
};

void PrintTo(const KeyUnitCase &c, std::ostream *os) { *os << c.name; }

class KeyUnit : public KeyUnits, public testing::WithParamInterface<KeyUnitCase> {};

/* A later request: the key frame is never before the time; it is the first
 * frame at the time whenever the library was asked before that frame's
 * capture, and otherwise (a machine too slow to ask in time) the first frame
 * captured after the call.  On the camera's own key frame the library is
 * not asked unless that frame came before the time.  Without a time, or
 * with one past, the library is asked at once.  Right before the key frame
 * a downstream force-key-unit event carries the request's running time (the
 * key frame's own when it had none), all-headers and count. */
TEST_P(KeyUnit, AnsweredAtItsRunningTime) {
  const KeyUnitCase &c = GetParam();
  const bool own = c.when == When::ON_OWN_KEY_FRAME;
  const bool later = c.when == When::ON_A_FRAME || c.when == When::BETWEEN_FRAMES || own;
  KeyFrameCalls calls;
  SourceHarness source(kCaps, {{"keyframe-interval", own ? "10" : "100000"}});
  gst_harness_use_systemclock(source.harness());
  ASSERT_TRUE(source.play());
  Flow flow(source.srcpad());
  ASSERT_NE(pull_until_key(source, 1), GST_CLOCK_TIME_NONE) << "no start key frame";
  if (own) {
    /* Two of the camera's own key frames after the start show its GOP. */
    for (int keys = 0; keys < 2;) keys += pull_until_key(source, 11) != GST_CLOCK_TIME_NONE;
  } else {
    for (int i = 0; i < 3; ++i) ASSERT_EQ(pull_until_key(source, 1), GST_CLOCK_TIME_NONE);
  }
  const std::vector<Item> before = flow.items();
  ASSERT_FALSE(before.empty());
  const GstClockTime last = before.back().pts;
  const guint asked_before = calls.times().size();

  const GstClockTime wanted = c.when == When::ON_A_FRAME         ? last + 9 * kFrame
                              : c.when == When::BETWEEN_FRAMES   ? last + 9 * kFrame + kFrame / 2
                              : c.when == When::ON_OWN_KEY_FRAME ? last + 10 * kFrame
                              : c.when == When::PAST             ? last / 2
                                                                 : GST_CLOCK_TIME_NONE;
  ASSERT_TRUE(gst_harness_push_upstream_event(
      source.harness(), gst_video_event_new_upstream_force_key_unit(wanted, TRUE, 4)));
  if (!later) {
    EXPECT_EQ(calls.times().size(), asked_before + 1) << "asked at once";
  }

  /* The key frame that answers: the first one at or after the time. */
  GstClockTime key = GST_CLOCK_TIME_NONE;
  for (int i = 0; i < 4 && !(GST_CLOCK_TIME_IS_VALID(key) && (!later || key >= wanted)); ++i)
    key = pull_until_key(source, 60);
  ASSERT_NE(key, GST_CLOCK_TIME_NONE) << "no key frame answered the request";
  const std::vector<GstClockTime> asked = calls.times();
  const GstClockTime base = gst_element_get_base_time(source.element());

  const std::vector<Item> items = flow.items();
  size_t key_at = 0, events = 0;
  for (size_t i = before.size(); i < items.size(); ++i) {
    events += items[i].force_key_unit;
    if (items[i].buffer && items[i].key) key_at = i;
  }
  ASSERT_GT(key_at, 0u);
  EXPECT_EQ(events, 1u);
  const Item &event = items[key_at - 1];
  ASSERT_TRUE(event.force_key_unit) << "no force-key-unit event right before the key frame";
  EXPECT_EQ(event.timestamp, key);
  EXPECT_EQ(event.running_time, c.when == When::NONE ? key : wanted);
  EXPECT_TRUE(event.all_headers);
  EXPECT_EQ(event.count, 4u);

  /* The frames that came after the request, and the call's running time. */
  /* The first call after the request is the one that answers it. */
  const GstClockTime call =
      asked.size() > asked_before ? asked[asked_before] - base : GST_CLOCK_TIME_NONE;
  std::string frames;
  GstClockTime first_at = GST_CLOCK_TIME_NONE, first_after_call = GST_CLOCK_TIME_NONE;
  bool early_key = false; /* a key frame after the request, before the time */
  for (size_t i = before.size(); i <= key_at; ++i) {
    if (!items[i].buffer) continue;
    frames += std::to_string(items[i].pts) + (items[i].key ? "K " : " ");
    if (!GST_CLOCK_TIME_IS_VALID(first_at) && (!later || items[i].pts >= wanted))
      first_at = items[i].pts;
    if (!GST_CLOCK_TIME_IS_VALID(first_after_call) && GST_CLOCK_TIME_IS_VALID(call) &&
        items[i].pts > call)
      first_after_call = items[i].pts;
    early_key = early_key || (later && items[i].key && items[i].pts < wanted);
  }
  const std::string told = "wanted " + std::to_string(wanted) + ", asked at " +
                           std::to_string(call) + ", frames " + frames;
  ASSERT_NE(first_at, GST_CLOCK_TIME_NONE) << told;
  /* Frames dropped on a machine too slow (a gap in the frames) may make the
   * element ask for a key frame of its own as well. */
  bool steady = true;
  GstClockTime previous = GST_CLOCK_TIME_NONE;
  for (const Item &item : items) {
    if (!item.buffer) continue;
    if (GST_CLOCK_TIME_IS_VALID(previous) &&
        (item.pts < previous + kFrame * 3 / 4 || item.pts > previous + kFrame * 5 / 4))
      steady = false;
    previous = item.pts;
  }
  if (own) {
    /* The camera's own key frame answers when it came at the time; the
     * element asks only when the frame expected at the time came a little
     * before it (a quarter frame at most), or one at the time was no key
     * frame. */
    EXPECT_LE(asked.size(), asked_before + 1) << told;
    /* Frames the camera dropped (a machine too slow) move its own key
     * frames where the element cannot see them. */
    if (steady && asked.size() > asked_before) {
      bool reason = false;
      for (size_t i = before.size(); i < key_at; ++i)
        reason = reason || (items[i].buffer &&
                            ((items[i].pts < wanted && items[i].pts + kFrame / 4 >= wanted) ||
                             (!items[i].key && items[i].pts >= wanted)));
      EXPECT_TRUE(reason) << "the camera's GOP restarted without need; " << told;
    }
  } else {
    EXPECT_FALSE(early_key) << told;
    if (steady) {
      ASSERT_EQ(asked.size(), asked_before + 1) << "one request to the library; " << told;
    } else {
      ASSERT_GE(asked.size(), asked_before + 1) << "a request to the library; " << told;
    }
  }
  if (later) {
    EXPECT_GE(key, wanted) << "the key frame came before its time; " << told;
  }
  if (!GST_CLOCK_TIME_IS_VALID(call)) {
    EXPECT_EQ(key, first_at) << told;
  } else if (call < first_at) {
    EXPECT_EQ(key, first_at) << "asked in time, yet not the first frame at the time; " << told;
  } else {
    /* Asked after the frame's capture time, the camera may still have made
     * that frame a key frame, or else the first it captured after the call. */
    EXPECT_TRUE(key == first_at || key == first_after_call)
        << "asked late, and later still; " << told;
  }
}

INSTANTIATE_TEST_SUITE_P(Events, KeyUnit, testing::ValuesIn(key_unit_cases), RowName());

/* Two requests due by the same frame are answered by one key frame and one
 * event, for the later time; "RenewStream" stays immediate and sends none. */
TEST_F(KeyUnits, OneKeyFrameForRequestsDueTogether) {
  SourceHarness source(kCaps, {{"keyframe-interval", "100000"}});
  gst_harness_use_systemclock(source.harness());
  ASSERT_TRUE(source.play());
  Flow flow(source.srcpad());
  ASSERT_NE(pull_until_key(source, 1), GST_CLOCK_TIME_NONE);
  /* Only the requests below count: the start may have asked for a key frame
   * of its own (frames captured before PLAYING are dropped up to one). */
  const guint asked_before = kelm_sim_call_count("kelm_stream_force_key_frame");
  /* The start key frame may have passed before the probe was there; the
   * frame after it has not. */
  gst_buffer_unref(gst_harness_pull(source.harness()));
  ASSERT_FALSE(flow.items().empty());
  const GstClockTime last = flow.items().back().pts;
  /* Between two frames, both due by the second one. */
  const GstClockTime first = last + 6 * kFrame + kFrame / 2, second = first + kFrame / 4;
  ASSERT_TRUE(gst_harness_push_upstream_event(
      source.harness(), gst_video_event_new_upstream_force_key_unit(second, FALSE, 2)));
  ASSERT_TRUE(gst_harness_push_upstream_event(
      source.harness(), gst_video_event_new_upstream_force_key_unit(first, TRUE, 1)));
  const GstClockTime key = pull_until_key(source, 60);
  ASSERT_NE(key, GST_CLOCK_TIME_NONE);
  EXPECT_GE(key, second);

  ASSERT_TRUE(gst_harness_push_upstream_event(
      source.harness(),
      gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, gst_structure_new_empty("RenewStream"))));
  ASSERT_NE(pull_until_key(source, 3), GST_CLOCK_TIME_NONE) << "RenewStream is immediate";

  std::vector<Item> events;
  for (const Item &i : flow.items())
    if (i.force_key_unit) events.push_back(i);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].running_time, second);
  EXPECT_TRUE(events[0].all_headers);
  EXPECT_EQ(events[0].count, 2u);
  const guint asked = kelm_sim_call_count("kelm_stream_force_key_frame") - asked_before;
  if (g_getenv("KELM_UNDER_VALGRIND")) {
    /* So slowed down, the element drops late frames and asks for a key frame
     * of its own as well. */
    EXPECT_GE(asked, 2u);
  } else {
    EXPECT_EQ(asked, 2u);
  }
}

/* A request still waiting when the element stops is not carried into the
 * next run, whose running time starts again. */
TEST_F(KeyUnits, RestartForgetsWaitingRequests) {
  SourceHarness source(kCaps, {{"keyframe-interval", "100000"}});
  gst_harness_use_systemclock(source.harness());
  ASSERT_TRUE(source.play());
  ASSERT_NE(pull_until_key(source, 1), GST_CLOCK_TIME_NONE);
  ASSERT_TRUE(gst_harness_push_upstream_event(
      source.harness(), gst_video_event_new_upstream_force_key_unit(
                            running_time_of_last(source) + 300 * GST_MSECOND, TRUE, 1)));
  source.stop();
  const guint asked = kelm_sim_call_count("kelm_stream_force_key_frame");
  ASSERT_TRUE(source.play());
  Flow flow(source.srcpad());
  ASSERT_NE(pull_until_key(source, 1), GST_CLOCK_TIME_NONE);
  EXPECT_EQ(pull_until_key(source, 20), GST_CLOCK_TIME_NONE);
  EXPECT_EQ(kelm_sim_call_count("kelm_stream_force_key_frame"), asked);
  for (const Item &i : flow.items()) EXPECT_FALSE(i.force_key_unit);
}

} /* namespace */
