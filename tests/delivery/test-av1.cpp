/* AV1 temporal units: library buffers of one capture time joined until the
 * library marks the unit complete; a unit cut short by another capture time
 * or by unlock is dropped without a message. */
#include <ostream>
#include "av1-fixtures.h"
#include "delivery-test.h"

namespace {

class Av1UnitTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    load_scenario(scripted_scenario());
  }
};

struct UnitFrame {
  guint64 time_us;
  bool complete;
};

/* Frame i carries wall-clock time i + 1 (us) and one chunk {0x12, 0x00, i}
 * (the first one the key frame with the real sequence header). */
ScriptedFrame unit_frame(guint i, const UnitFrame &u) {
  ScriptedFrame f;
  f.type = i == 0 ? KELM_FRAME_TYPE_AV1_KEY : KELM_FRAME_TYPE_AV1_INTER;
  f.timestamp = later_capture_us(u.time_us);
  f.custom_timestamp = i + 1;
  f.incomplete = !u.complete;
  f.chunks = {i == 0 ? Bytes(kAomProfile0_8bit, kAomProfile0_8bit + sizeof kAomProfile0_8bit)
                     : Bytes{0x12, 0x00, guint8(i)}};
  return f;
}

struct Unit {
  std::vector<guint> frames; /* indices of the frames joined, in order */
};

struct AssemblyCase {
  const char *name;
  std::vector<UnitFrame> frames;
  std::vector<Unit> units;
};

/* gtest names the row instead of dumping its bytes. */
void PrintTo(const AssemblyCase &c, std::ostream *os) { *os << c.name; }

class AssemblyTest : public Av1UnitTest, public ::testing::WithParamInterface<AssemblyCase> {};

TEST_P(AssemblyTest, JoinsFramesOfOneCaptureTime) {
  const AssemblyCase &c = GetParam();
  for (guint i = 0; i < c.frames.size(); i++) queue_frame(unit_frame(i, c.frames[i]));
  SourceHarness src(kAv1Caps);
  src.start();
  for (gsize u = 0; u < c.units.size(); u++) {
    GstBuffer *buffer = src.pull();
    ASSERT_NE(buffer, nullptr) << "unit " << u;
    const auto &frames = c.units[u].frames;
    ASSERT_EQ(gst_buffer_n_memory(buffer), frames.size()) << "unit " << u;
    for (gsize m = 0; m < frames.size(); m++)
      EXPECT_EQ(memory_bytes(gst_buffer_peek_memory(buffer, m)),
                unit_frame(frames[m], c.frames[frames[m]]).chunks[0])
          << "unit " << u << " memory " << m;
    /* Stamped from the unit's last frame; flags from its first. */
    GstCaps *unix_caps = gst_caps_new_empty_simple("timestamp/x-unix");
    GstReferenceTimestampMeta *meta = gst_buffer_get_reference_timestamp_meta(buffer, unix_caps);
    gst_caps_unref(unix_caps);
    ASSERT_NE(meta, nullptr);
    EXPECT_EQ(meta->timestamp, (frames.back() + 1) * GST_USECOND) << "unit " << u;
    EXPECT_EQ(GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT), frames[0] != 0);
    gst_buffer_unref(buffer);
  }
  EXPECT_TRUE(src.element_errors().empty());
  EXPECT_EQ(gst_harness_try_pull(src.harness()), nullptr);
  src.teardown();
  /* Dropped partial units went back too. */
  EXPECT_EQ(counters().handed_out, c.frames.size());
  EXPECT_EQ(counters().given_back, c.frames.size());
}

constexpr guint64 T1 = 1000000, T2 = 1033333, T3 = 1066666;

INSTANTIATE_TEST_SUITE_P(
    Units, AssemblyTest,
    ::testing::Values(AssemblyCase{"single_complete_frame", {{T1, true}}, {{{0}}}},
                      AssemblyCase{"three_frames_third_complete",
                                   {{T1, false}, {T1, false}, {T1, true}},
                                   {{{0, 1, 2}}}},
                      AssemblyCase{"units_one_after_another",
                                   {{T1, true}, {T2, false}, {T2, true}, {T3, true}},
                                   {{{0}}, {{1, 2}}, {{3}}}},
                      AssemblyCase{"incomplete_unit_cut_by_another_time",
                                   {{T1, true}, {T2, false}, {T3, true}},
                                   {{{0}}, {{2}}}},
                      AssemblyCase{"cut_unit_starts_next_incomplete_one",
                                   {{T1, true}, {T2, false}, {T2, false}, {T3, false}, {T3, true}},
                                   {{{0}}, {{3, 4}}}}),
    [](const auto &info) { return std::string(info.param.name); });

/* Unlock while the second frame of a unit is awaited: the first frame's
 * buffer goes back, nothing is posted, and the element streams on. */
TEST_F(Av1UnitTest, UnlockDuringUnitDropsIt) {
  queue_frame(unit_frame(0, {T1, true}));
  queue_frame(unit_frame(1, {T2, false}));
  SourceHarness src(kAv1Caps);
  src.start();
  GstBuffer *first = src.pull();
  ASSERT_NE(first, nullptr);
  gst_buffer_unref(first);
  /* The second frame is taken and its unit waits for more. */
  ASSERT_TRUE(wait_until([] { return counters().handed_out == 2; }));
  ASSERT_TRUE(gst_element_send_event(src.element(), gst_event_new_flush_start()));
  ASSERT_TRUE(wait_until([] { return counters().given_back == 2; }));
  ASSERT_TRUE(gst_element_send_event(src.element(), gst_event_new_flush_stop(TRUE)));
  queue_frame(unit_frame(2, {T3, true}));
  GstBuffer *next = src.pull();
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(memories_of(next), std::vector<Bytes>{unit_frame(2, {T3, true}).chunks[0]});
  gst_buffer_unref(next);
  EXPECT_TRUE(src.errors().empty());
}

} /* namespace */
