/* Frame references: the library buffer goes back exactly once, when the last
 * memory wrapping one of its chunks is released, on whatever thread and
 * however long after the element stopped. */
#include <atomic>
#include <random>
#include <thread>
#include <utility>

#include "delivery-test.h"
#include "framewrap.h"

namespace {

class FrameRefTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    load_scenario(scripted_scenario());
  }
};

ScriptedFrame raw_frame(std::vector<gsize> sizes) {
  ScriptedFrame f;
  f.type = KELM_FRAME_TYPE_YUV;
  guint8 seed = 1;
  for (gsize n : sizes) f.chunks.push_back(Bytes(n, seed++));
  return f;
}

void release_on_thread(GstMemory *memory) {
  std::thread([memory] { gst_memory_unref(memory); }).join();
}

/* Memories of one frame released on different threads, and after the buffer
 * itself: the library buffer goes back with the last one only. */
TEST_F(FrameRefTest, LastMemoryOnAnyThreadGivesBack) {
  queue_frame(raw_frame({300, 202, 100}));
  SourceHarness src(kNv12Caps);
  src.start();
  GstBuffer *buffer = src.pull();
  ASSERT_NE(buffer, nullptr);
  ASSERT_EQ(gst_buffer_n_memory(buffer), 3u);
  GstMemory *m[3];
  for (guint i = 0; i < 3; i++) m[i] = gst_buffer_get_memory(buffer, i);
  gst_buffer_unref(buffer);
  release_on_thread(m[2]);
  release_on_thread(m[0]);
  EXPECT_EQ(counters().given_back, 0u);
  EXPECT_EQ(counters().outstanding, 1u);
  release_on_thread(m[1]);
  EXPECT_EQ(counters().given_back, 1u);
  EXPECT_EQ(counters().outstanding, 0u);
}

/* A buffer held past the element's stop and finalization keeps the stream
 * alive; releasing it gives the buffer back once, and then the stream goes. */
TEST_F(FrameRefTest, BufferOutlivesElement) {
  queue_frame(raw_frame({401, 50}));
  SourceHarness src(kNv12Caps);
  src.start();
  GstBuffer *buffer = src.pull();
  ASSERT_NE(buffer, nullptr);
  src.teardown();
  auto c = counters();
  EXPECT_EQ(c.outstanding, 1u);
  EXPECT_EQ(c.live_streams, 1u);
  EXPECT_EQ(buffer_bytes(buffer), cat({Bytes(401, 1), Bytes(50, 2)}));
  release_on_thread(gst_buffer_get_memory(buffer, 1));
  gst_buffer_unref(buffer);
  c = counters();
  EXPECT_EQ(c.given_back, 1u);
  EXPECT_EQ(c.outstanding, 0u);
  EXPECT_EQ(c.live_streams, 0u);
  EXPECT_EQ(c.calls_after_free, 0u);
}

/* Many frames whose memories are dropped by several threads at once. */
TEST_F(FrameRefTest, ConcurrentReleases) {
  constexpr int kFrames = 40, kThreads = 4;
  load_scenario(scripted_scenario("\"pool_size\": 48"));
  SourceHarness src(kNv12Caps);
  src.start();
  std::vector<GstMemory *> memories;
  for (int i = 0; i < kFrames; i++) {
    queue_frame(raw_frame({65, 33, 16}));
    GstBuffer *buffer = src.pull();
    ASSERT_NE(buffer, nullptr);
    for (guint m = 0; m < gst_buffer_n_memory(buffer); m++)
      memories.push_back(gst_buffer_get_memory(buffer, m));
    gst_buffer_unref(buffer);
  }
  std::shuffle(memories.begin(), memories.end(), std::mt19937(7));
  std::atomic<gsize> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&] {
      for (gsize i; (i = next++) < memories.size();) gst_memory_unref(memories[i]);
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(counters().given_back, guint(kFrames));
  EXPECT_EQ(counters().double_unrefs, 0u);
}

/* Frames converted while another thread releases the earlier ones: the
 * records of released frame references serve the next frames, and each
 * library buffer still goes back once, with its own bytes intact until
 * then. */
TEST_F(FrameRefTest, ReleasedReferencesServeLaterFrames) {
  constexpr int kFrames = 200;
  load_scenario(scripted_scenario("\"pool_size\": 8"));
  SourceHarness src(kNv12Caps);
  src.start();
  GAsyncQueue *handed = g_async_queue_new();
  std::thread releaser([handed] {
    for (int i = 0; i < kFrames; i++) {
      auto *buffer =
          static_cast<GstBuffer *>(g_async_queue_timeout_pop(handed, 10 * G_USEC_PER_SEC));
      if (!buffer) return;
      const guint8 seed = guint8(i);
      EXPECT_EQ(buffer_bytes(buffer), cat({Bytes(65, seed), Bytes(33, guint8(seed + 1))}))
          << "frame " << i;
      gst_buffer_unref(buffer);
    }
  });
  for (int i = 0; i < kFrames; i++) {
    ScriptedFrame f;
    f.type = KELM_FRAME_TYPE_YUV;
    f.chunks = {Bytes(65, guint8(i)), Bytes(33, guint8(i + 1))};
    queue_frame(f);
    GstBuffer *buffer = src.pull();
    if (!buffer) {
      ADD_FAILURE() << "no frame " << i; /* the releaser gives up after its timeout */
      break;
    }
    g_async_queue_push(handed, buffer);
  }
  releaser.join();
  g_async_queue_unref(handed);
  src.teardown();
  EXPECT_EQ(counters().given_back, guint(kFrames));
  EXPECT_EQ(counters().double_unrefs, 0u);
  EXPECT_EQ(counters().outstanding, 0u);
}

/* ---- The functions themselves, on a buffer taken from the library --------- */

/* A started stream of the scripted channel, with one filled buffer taken. */
class DirectFrameRefTest : public FrameRefTest {
 protected:
  void SetUp() override {
    FrameRefTest::SetUp();
    KelmMap *settings = kelm_map_new();
    kelm_map_set_uint32(settings, "channel", 1);
    kelm_map_set_uint32(settings, "format", KELM_FORMAT_YUV);
    kelm_map_set_uint32(settings, "width", 640);
    kelm_map_set_uint32(settings, "height", 480);
    kelm_map_set_boolean(settings, "frame.chunks", TRUE);
    kelm_map_set_boolean(settings, "socket.blocking", FALSE);
    GError *error = nullptr;
    stream_ = kelm_stream_new(settings, nullptr, &error);
    g_object_unref(settings);
    ASSERT_NE(stream_, nullptr) << error->message;
    ASSERT_TRUE(kelm_stream_start(stream_, nullptr));
    queue_frame(raw_frame({100, 60, 20}));
    ASSERT_TRUE(wait_until([&] {
      g_clear_error(&error);
      buffer_ = kelm_stream_get_buffer(stream_, &error);
      return buffer_ != nullptr;
    }));
    frame_ = kelm_buffer_get_frame(buffer_);
    ASSERT_NE(frame_, nullptr);
    for (int i = 0; i < 3; i++) chunks_[i] = kelm_frame_take_chunk(frame_, nullptr);
    state_.put_stream(stream_);
  }
  void TearDown() override {
    if (buffer_) kelm_stream_buffer_unref(stream_, &buffer_, nullptr);
    g_clear_object(&stream_);
    FrameRefTest::TearDown();
  }
  KelmStream *stream_ = nullptr;
  KelmBuffer *buffer_ = nullptr;
  KelmFrame *frame_ = nullptr;
  KelmChunk chunks_[3];
  GstKELMSrcPrivate priv_ = {};
  SourceState state_{&priv_};
};

/* A part of a chunk is a memory over the whole chunk, with the part's
 * offset and size in it. */
TEST_F(DirectFrameRefTest, CountFollowsMemories) {
  GstBuffer *out = nullptr;
  FrameRef *ref = nullptr;
  ASSERT_TRUE(append_frame_memory(&priv_, &out, &ref, &buffer_, chunks_[0], 10, 80, FALSE));
  EXPECT_EQ(buffer_, nullptr); /* owned by the reference now */
  EXPECT_EQ(ref->count, 1);
  GstMemory *part = gst_buffer_peek_memory(out, 0);
  gsize offset = 0, maxsize = 0;
  EXPECT_EQ(gst_memory_get_sizes(part, &offset, &maxsize), 80u);
  EXPECT_EQ(offset, 10u);
  EXPECT_EQ(maxsize, chunks_[0].size);
  GstMapInfo map;
  ASSERT_TRUE(gst_memory_map(part, &map, GST_MAP_READ));
  EXPECT_EQ(map.data, chunks_[0].data + 10); /* where the bytes lie */
  EXPECT_EQ(map.size, 80u);
  gst_memory_unmap(part, &map);
  ASSERT_TRUE(
      append_frame_memory(&priv_, &out, &ref, &buffer_, chunks_[1], 0, chunks_[1].size, TRUE));
  ASSERT_TRUE(
      append_frame_memory(&priv_, &out, &ref, &buffer_, chunks_[2], 0, chunks_[2].size, TRUE));
  EXPECT_EQ(ref->count, 3);
  GstMemory *last = gst_buffer_get_memory(out, 1);
  gst_buffer_unref(out);
  EXPECT_EQ(counters().given_back, 0u);
  gst_memory_unref(last);
  EXPECT_EQ(counters().given_back, 1u);
  frame_ref_unref(nullptr); /* does nothing */
}

/* Without a stream no reference can be made: nothing is wrapped and the
 * caller keeps the buffer, to give it back itself. */
TEST_F(DirectFrameRefTest, NoStreamLeavesBufferWithCaller) {
  EXPECT_EQ(frame_ref_new(nullptr, buffer_), nullptr);
  GstKELMSrcPrivate no_stream = {};
  GstBuffer *out = nullptr;
  FrameRef *ref = nullptr;
  KelmBuffer *held = buffer_;
  EXPECT_FALSE(
      append_frame_memory(&no_stream, &out, &ref, &buffer_, chunks_[0], 0, chunks_[0].size, FALSE));
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(buffer_, held);
  EXPECT_EQ(counters().given_back, 0u);
  give_back_kelm_buffer(&priv_, &buffer_);
  EXPECT_EQ(buffer_, nullptr);
  EXPECT_EQ(counters().given_back, 1u);
}

/* Frame references of the element's stream are counted while they hold
 * their buffer; a give-back the library refuses still releases the handle
 * (the buffer is lost to the pool, not held forever) and is recorded once. */
TEST_F(DirectFrameRefTest, LoansCountHeldBuffersAndRefusals) {
  FrameLoans *loans = frame_loans_new(nullptr);
  state_.set_loans(loans);
  GstBuffer *out = nullptr;
  FrameRef *ref = nullptr;
  ASSERT_TRUE(
      append_frame_memory(&priv_, &out, &ref, &buffer_, chunks_[0], 0, chunks_[0].size, FALSE));
  ASSERT_TRUE(
      append_frame_memory(&priv_, &out, &ref, &buffer_, chunks_[1], 0, chunks_[1].size, TRUE));
  EXPECT_EQ(loans->held, 1);
  EXPECT_FALSE(frame_loans_under_pressure(loans, 2));
  EXPECT_TRUE(frame_loans_under_pressure(loans, 1));

  kelm_sim_fail_call("kelm_stream_buffer_unref", 0, 1, KELM_ERROR_UNKNOWN_BUFFER, "refused");
  gst_buffer_unref(out);
  EXPECT_EQ(loans->held, 0);
  EXPECT_EQ(loans->refused, 1);
  g_autofree gchar *message = nullptr;
  EXPECT_EQ(frame_loans_refusal(loans, &message), KELM_ERROR_UNKNOWN_BUFFER);
  EXPECT_STREQ(message, "refused");
  /* Lost to the pool: the one refused buffer counts against the camera's. */
  EXPECT_TRUE(frame_loans_under_pressure(loans, 1));
  const KelmSimCounters c = counters();
  EXPECT_EQ(c.outstanding, 0u);
  EXPECT_EQ(c.lost, 1u);
  frame_loans_unref(loans);
  state_.set_loans(nullptr);
  kelm_sim_reset(); /* the loss was the point */
}

/* A frame copied on pressure keeps its bytes, timestamps and metas, lies in
 * GStreamer's memory, carries no "fd"/"pgoffset" (the camera's descriptor
 * does not hold it), and its library buffer went back before it was pushed. */
TEST_F(FrameRefTest, CopyOnPressureLeavesTheCamera) {
  load_scenario(scripted_scenario("\"pool_size\": 1"));
  ScriptedFrame f;
  f.type = KELM_FRAME_TYPE_JPEG;
  f.page_align = true;
  f.custom_timestamp = 1700000000000000;
  f.chunks = {Bytes(5000, 0x11), Bytes(3000, 0x22)};
  queue_frame(f);
  SourceHarness src(kJpegCaps);
  src.start();
  GstBuffer *buffer = src.pull();
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(counters().outstanding, 0u);
  EXPECT_EQ(counters().given_back, 1u);
  EXPECT_EQ(buffer_bytes(buffer), cat({Bytes(5000, 0x11), Bytes(3000, 0x22)}));
  EXPECT_EQ(gst_buffer_n_memory(buffer), 2u);
  for (guint i = 0; i < gst_buffer_n_memory(buffer); i++) {
    GstMemory *memory = gst_buffer_peek_memory(buffer, i);
    GstMapInfo map;
    ASSERT_TRUE(gst_memory_map(memory, &map, GST_MAP_READ));
    EXPECT_FALSE(kelm_sim_find_pool_buffer(map.data, nullptr, nullptr, nullptr));
    gst_memory_unmap(memory, &map);
    EXPECT_EQ(gst_mini_object_get_qdata(GST_MINI_OBJECT(memory), g_quark_from_string("fd")),
              nullptr);
  }
  EXPECT_TRUE(GST_BUFFER_PTS_IS_VALID(buffer));
  GstReferenceTimestampMeta *meta = gst_buffer_get_reference_timestamp_meta(buffer, nullptr);
  ASSERT_NE(meta, nullptr);
  EXPECT_EQ(meta->timestamp, GstClockTime(f.custom_timestamp * 1000));
  gst_buffer_unref(buffer);
}

/* The dispatch knows no conversion for a format other than the five: it
 * gives the buffer back, posts nothing and returns NULL. */
TEST_F(DirectFrameRefTest, UnknownFormatGivesBufferBack) {
  GstKELMSrc *self = GST_KELM_SRC(g_object_new(GST_TYPE_KELM_SRC, nullptr));
  gst_object_ref_sink(self);
  {
    ErrorWatch watch(GST_ELEMENT(self));
    SourceState state(GST_ELEMENT(self));
    state.put_stream(stream_);
    state.set_format(99);
    EXPECT_EQ(create_gst_buffer_from_kelm_frame(self, std::exchange(buffer_, nullptr), frame_,
                                                KELM_FRAME_TYPE_YUV),
              nullptr);
    state.put_stream(nullptr); /* borrowed from the fixture */
    EXPECT_TRUE(watch.errors().empty());
  }
  gst_object_unref(self);
  EXPECT_EQ(counters().given_back, 1u);
  EXPECT_EQ(counters().outstanding, 0u);
}

} /* namespace */
