/* The stream's pool and descriptor: readiness, give-back exactly once, drops
 * when full, shared memory and chunk layout. */
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include <thread>

#include "sim-helpers.h"

namespace {

// Sends frames through a stream's small pool and watches the descriptor, the buffer calls and the
// counters. A test loads a scenario, starts a stream, takes buffers with next_buffer() or
// directly, and returns them with give_back(). Scripted frames appear when the test queues them,
// which fixes the order of events, while the replay and generated sources produce frames by
// themselves. Loans have to be settled before a test body ends, because the fixture then waits for
// buffers and streams to be gone.
class Pool : public SimFixture {};

// Byte i is seed + 7 * i modulo 256, so seed 1 gives 1, 8, 15 and so on. Two different seeds
// differ at every position, so mixed-up frames or chunks cannot compare equal.
std::vector<guint8> pattern(size_t n, guint8 seed) {
  std::vector<guint8> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = guint8(seed + i * 7);
  return v;
}

TEST_F(Pool, DescriptorReadableExactlyWhenABufferIsReady) {
  load_scripted_channel(3);
  g_autoptr(KelmStream) stream = start_stream(KELM_FORMAT_YUV);
  ASSERT_NE(stream, nullptr);
  int fd = kelm_stream_get_fd(stream, nullptr);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(readable(fd));

  g_autoptr(GError) error = nullptr;
  EXPECT_EQ(kelm_stream_get_buffer(stream, &error), nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, KELM_ERROR_NO_BUFFER);
  g_clear_error(&error);

  // Both frames are queued before either is taken, so the descriptor has to stand for a count of
  // ready buffers and not for a single event.
  ASSERT_TRUE(ScriptedFrame({pattern(100, 1)}, KELM_FRAME_TYPE_YUV).queue());
  ASSERT_TRUE(ScriptedFrame({pattern(100, 2)}, KELM_FRAME_TYPE_YUV).queue());
  EXPECT_TRUE(readable(fd));
  KelmBuffer *first = kelm_stream_get_buffer(stream, nullptr);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(readable(fd)) << "a second buffer is still ready";
  KelmBuffer *second = kelm_stream_get_buffer(stream, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_FALSE(readable(fd)) << "nothing ready any more";
  // The first buffer is read after the second was taken, so this also shows that a held buffer
  // keeps its own bytes.
  EXPECT_EQ(frame_bytes(first), pattern(100, 1)); /* in order */
  EXPECT_EQ(frame_bytes(second), pattern(100, 2));
  give_back(stream, first);
  give_back(stream, second);
}

TEST_F(Pool, SpuriousWakeUpsAnswerNoBufferThenDeliver) {
  load_scripted_channel(3);
  g_autoptr(KelmStream) stream = start_stream(KELM_FORMAT_YUV);
  ASSERT_NE(stream, nullptr);
  int fd = kelm_stream_get_fd(stream, nullptr);
  // Asks for three wake-ups on channel 1 with no frame behind them. Each refused take in the loop
  // uses up one, so the descriptor must be quiet after the third.
  kelm_sim_spurious_wakeups(1, 3);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(readable(fd));
    g_autoptr(GError) error = nullptr;
    EXPECT_EQ(kelm_stream_get_buffer(stream, &error), nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, KELM_ERROR_NO_BUFFER);
  }
  EXPECT_FALSE(readable(fd));
  ASSERT_TRUE(ScriptedFrame({pattern(10, 3)}, KELM_FRAME_TYPE_YUV).queue());
  KelmBuffer *buffer = next_buffer(stream);
  ASSERT_NE(buffer, nullptr);
  give_back(stream, buffer);
}

/* A broken descriptor reports its fault to poll, and a poll already waiting
 * on it wakes; the stream information tells the pool's size. */
TEST_F(Pool, BrokenDescriptorReportsHangUpOrError) {
  load_scripted_channel(3);
  // The stream belongs to one pass of the loop, so the second fault meets a new stream with an
  // unbroken descriptor.
  for (const auto fault : {KELM_SIM_DESCRIPTOR_HANG_UP, KELM_SIM_DESCRIPTOR_ERROR}) {
    SCOPED_TRACE(fault);
    g_autoptr(KelmStream) stream = start_stream(KELM_FORMAT_YUV);
    ASSERT_NE(stream, nullptr);
    g_autoptr(KelmMap) info = kelm_stream_get_info(stream, nullptr);
    EXPECT_EQ(kelm_map_get_uint32(info, "buffer_count", 0), 3u);
    int fd = kelm_stream_get_fd(stream, nullptr);
    struct pollfd p = {fd, POLLIN, 0};
    // The thread writes p.revents, and the test reads it only after join(), so the two do not race
    // on it.
    std::thread waiter([&] { poll(&p, 1, kWaitMs); });
    // Gives the waiter time to enter poll() before the descriptor breaks. If it is late the test
    // still passes, because the fault persists and poll() returns at once.
    g_usleep(20000);
    kelm_sim_break_descriptor(1, fault);
    waiter.join();
    // revents stays 0 when poll() runs into its timeout, so a missed wake-up shows here after
    // kWaitMs instead of hanging the test.
    EXPECT_NE(p.revents, 0) << "the waiting poll was not woken";
    p.revents = 0;
    ASSERT_EQ(poll(&p, 1, 0), 1);
    // poll() reports hang-up and error conditions even though only POLLIN was asked for.
    EXPECT_TRUE(p.revents & (fault == KELM_SIM_DESCRIPTOR_HANG_UP ? POLLHUP : POLLERR))
        << p.revents;
    g_autoptr(GError) error = nullptr;
    EXPECT_EQ(kelm_stream_get_buffer(stream, &error), nullptr);
    EXPECT_EQ(error->code, KELM_ERROR_NO_BUFFER);
    /* Frames still reach the pool and are handed out; the descriptor stays
     * broken (and nothing writes into the broken pipe). */
    ASSERT_TRUE(ScriptedFrame({pattern(10, 1)}, KELM_FRAME_TYPE_YUV).queue());
    // Taken directly and not through next_buffer(), which waits for POLLIN and so depends on a
    // working descriptor.
    KelmBuffer *buffer = kelm_stream_get_buffer(stream, nullptr);
    ASSERT_NE(buffer, nullptr);
    give_back(stream, buffer);
  }
}

TEST_F(Pool, GiveBackExactlyOnceDetectsDoubleAndForeign) {
  load_scripted_channel(2);
  // The order of the two starts matters: the queued frame goes to the stream started last, which
  // leaves b as the one that never owned the buffer.
  g_autoptr(KelmStream) b = start_stream(KELM_FORMAT_YUV);
  g_autoptr(KelmStream) a = start_stream(KELM_FORMAT_YUV);
  ASSERT_TRUE(a && b);
  /* Goes to a, started last. */
  ASSERT_TRUE(ScriptedFrame({pattern(10, 1)}, KELM_FRAME_TYPE_YUV).queue());
  KelmBuffer *buffer = next_buffer(a);
  ASSERT_NE(buffer, nullptr);

  // The counters are running totals, so the rows must stay in this order. The foreign attempt
  // leaves the loan open with outstanding at 1, the own one closes it, and each repeat then adds
  // one double unref without moving outstanding below 0.
  struct Row {
    const char *name;
    KelmStream *stream;
    bool ok;
    guint double_unrefs, foreign_unrefs, outstanding;
  } rows[] = {
      {"foreign", b, false, 0, 1, 1},
      {"own", a, true, 0, 1, 0},
      {"double", a, false, 1, 1, 0},
      {"double_again", a, false, 2, 1, 0},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    // A success sets the handle to NULL, so each row works on its own copy; the later rows need
    // the old address to repeat the give-back.
    KelmBuffer *handle = buffer;
    g_autoptr(GError) error = nullptr;
    EXPECT_EQ(kelm_stream_buffer_unref(r.stream, &handle, &error), r.ok);
    if (r.ok) {
      EXPECT_EQ(handle, nullptr);
    } else {
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(error->code, KELM_ERROR_UNKNOWN_BUFFER);
    }
    KelmSimCounters c = counters();
    EXPECT_EQ(c.double_unrefs, r.double_unrefs);
    EXPECT_EQ(c.foreign_unrefs, r.foreign_unrefs);
    EXPECT_EQ(c.outstanding, r.outstanding);
  }
  KelmSimCounters c = counters();
  // Refused attempts are not counted as give-backs: four calls were made and the total is still 1.
  EXPECT_EQ(c.handed_out, 1u);
  EXPECT_EQ(c.given_back, 1u);
}

/* Loans count in the reset generation their pool was made in: a stream from
 * before a reset counts nowhere after it.  kelm_sim_wait_idle() wakes when
 * the last buffer comes back, from another thread. */
TEST_F(Pool, LoansCountInTheirGenerationAndWakeTheIdleWait) {
  const char *replay = R"({"channels": [{"number": 1, "source": "replay", "pool_size": 2,)"
                       R"( "resolutions": ["64x48"], "replay": {}}]})";
  ASSERT_TRUE(kelm_sim_load_scenario(replay, nullptr));
  g_autoptr(KelmStream) old = start_stream(KELM_FORMAT_YUV);
  ASSERT_NE(old, nullptr);
  // This loan is open across the reset below, so its give-back arrives when a new generation is
  // already counting.
  KelmBuffer *held = next_buffer(old);
  ASSERT_NE(held, nullptr);
  kelm_sim_reset();
  ASSERT_TRUE(kelm_sim_load_scenario(replay, nullptr));
  g_autoptr(KelmStream) stream = start_stream(KELM_FORMAT_YUV);
  ASSERT_NE(stream, nullptr);
  KelmBuffer *buffer = next_buffer(stream);
  ASSERT_NE(buffer, nullptr);
  give_back(old, held);
  // The old stream keeps delivering after the reset. These three loans, like the one before them,
  // must leave the new totals alone.
  for (int i = 0; i < 3; ++i) {
    KelmBuffer *more = next_buffer(old);
    ASSERT_NE(more, nullptr);
    give_back(old, more);
  }
  KelmSimCounters c = counters();
  // The one loan counted is the buffer of the new stream. Had the old stream leaked in, its three
  // later loans would make this 4 and its give-backs would show in the next line.
  EXPECT_EQ(c.handed_out, 1u);
  EXPECT_EQ(c.given_back, 0u);
  EXPECT_EQ(c.outstanding, 1u);
  KelmSimReplayStats stats;
  kelm_sim_get_replay_stats(&stats);
  EXPECT_EQ(stats.delivered, 1u);

  std::thread back([&] {
    g_usleep(20000); /* the wait has begun, as a rule */
    give_back(stream, buffer);
  });
  // The test still holds the new stream, so it waits with 1 where the fixture, which expects no
  // stream left, passes 0. The old stream is alive too, but belongs to the earlier generation.
  EXPECT_TRUE(kelm_sim_wait_idle(1, 10 * G_USEC_PER_SEC)) << "the give-back did not wake it";
  back.join();
  c = counters();
  EXPECT_EQ(c.given_back, 1u);
  EXPECT_EQ(c.outstanding, 0u);
}

/* A buffer dropped with g_object_unref instead of being given back is lost
 * to the pool, and counted; the pool does not grow to replace it. */
TEST_F(Pool, PlainUnrefLosesTheSlot) {
  load_scripted_channel(1);
  g_autoptr(KelmStream) stream = start_stream(KELM_FORMAT_YUV);
  ASSERT_NE(stream, nullptr);
  ASSERT_TRUE(ScriptedFrame({pattern(10, 1)}, KELM_FRAME_TYPE_YUV).queue());
  // The pool has one buffer, which the first frame occupies, so this one stays queued.
  ASSERT_TRUE(ScriptedFrame({pattern(10, 2)}, KELM_FRAME_TYPE_YUV).queue());
  KelmBuffer *buffer = next_buffer(stream);
  ASSERT_NE(buffer, nullptr);
  g_object_unref(buffer);
  KelmSimCounters c = counters();
  EXPECT_EQ(c.lost, 1u);
  // A lost buffer is no longer on loan: it moves from outstanding to lost, and its slot does not
  // become free.
  EXPECT_EQ(c.outstanding, 0u);
  EXPECT_FALSE(readable(kelm_stream_get_fd(stream, nullptr)));
  EXPECT_EQ(kelm_sim_queued_frames(1), 1u) << "the second frame has no buffer to go to";
}

/* Scripted frames wait for room; the generated source drops and counts. */
TEST_F(Pool, FullPoolNeverBlocksNorGrows) {
  load_scripted_channel(2);
  g_autoptr(KelmStream) stream = start_stream(KELM_FORMAT_YUV);
  ASSERT_NE(stream, nullptr);
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(ScriptedFrame({pattern(10, guint8(i))}, KELM_FRAME_TYPE_YUV).queue());
  // Frames 0 and 1 fill the two buffers, and the other three wait in the queue without being
  // dropped.
  EXPECT_EQ(kelm_sim_queued_frames(1), 3u);
  std::vector<KelmBuffer *> held;
  while (KelmBuffer *b = kelm_stream_get_buffer(stream, nullptr)) held.push_back(b);
  EXPECT_EQ(held.size(), 2u);
  give_back(stream, held[0]); /* room for the next one, in order */
  // Taken without waiting, so the give-back itself must have moved the next queued frame into the
  // freed buffer before it returned.
  KelmBuffer *next = kelm_stream_get_buffer(stream, nullptr);
  ASSERT_NE(next, nullptr);
  // Frames 0 and 1 were taken first, so the seed must be 2; any other value would mean a skipped
  // or reordered frame.
  EXPECT_EQ(frame_bytes(next), pattern(10, 2));
  give_back(stream, next);
  give_back(stream, held[1]);
}

TEST_F(Pool, GeneratedSourceDropsWhenEveryBufferIsHeld) {
  ASSERT_TRUE(kelm_sim_load_scenario(
      R"({"channels": [{"number": 1, "pool_size": 2, "framerate": 200.0,
          "resolutions": ["64x48"]}]})",
      nullptr));
  g_autoptr(KelmStream) stream = start_stream(KELM_FORMAT_YUV);
  ASSERT_NE(stream, nullptr);
  std::vector<KelmBuffer *> held;
  for (int i = 0; i < 2; ++i) {
    KelmBuffer *b = next_buffer(stream);
    ASSERT_NE(b, nullptr);
    held.push_back(b);
  }
  // At 200 frames per second a frame is due every 5 ms, so three drops take about 15 ms once both
  // buffers are held. Waiting on the counter avoids depending on that timing.
  ASSERT_TRUE(wait_for([] { return counters().dropped_frames >= 3; }));
  EXPECT_EQ(counters().handed_out, 2u);
  EXPECT_EQ(kelm_stream_get_buffer(stream, nullptr), nullptr);
  for (KelmBuffer *b : held) give_back(stream, b);
  KelmBuffer *again = next_buffer(stream); /* production resumes */
  ASSERT_NE(again, nullptr);
  give_back(stream, again);
}

/* fd + offset maps the very bytes of each chunk; page-aligned frames put
 * every chunk on a page, others none; chunk data is writable in place. */
TEST_F(Pool, ChunksAreTheSharedMemoryAtTheirOffsets) {
  load_scripted_channel(2);
  g_autoptr(KelmStream) stream = start_stream(KELM_FORMAT_JPEG);
  ASSERT_NE(stream, nullptr);
  const long page = sysconf(_SC_PAGESIZE);
  for (bool aligned : {true, false}) {
    SCOPED_TRACE(aligned ? "page_align" : "packed");
    // No size here is a multiple of a usual page, so with tight packing the later chunks would not
    // land on page boundaries by chance.
    ScriptedFrame f({pattern(5000, 1), pattern(300, 2), pattern(70, 3)}, KELM_FRAME_TYPE_JPEG);
    f.page_align = aligned;
    ASSERT_TRUE(f.queue());
    KelmBuffer *buffer = next_buffer(stream);
    ASSERT_NE(buffer, nullptr);
    int fd = kelm_buffer_get_fd(buffer);
    ASSERT_GE(fd, 0);
    KelmFrame *frame = kelm_buffer_get_frame(buffer);
    ASSERT_NE(frame, nullptr);
    for (guint i = 0; i < 3; ++i) {
      KelmChunk c = kelm_frame_take_chunk(frame, nullptr);
      ASSERT_EQ(c.status, 0);
      ASSERT_EQ(c.size, f.chunks[i].size());
      // Holds in both directions: a packed frame must have no chunk on a page boundary, not even
      // the first one.
      EXPECT_EQ(c.offset % page == 0, aligned) << "chunk " << i;
      // mmap() accepts only page-aligned offsets, so the mapping starts at the page below the
      // chunk and is longer by the difference. With 4096-byte pages, a 300-byte chunk at offset
      // 5000 gives base 4096 and a length of 904 + 300 = 1204.
      gint64 base = c.offset / page * page;
      gsize len = gsize(c.offset - base) + c.size;
      void *map = mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, base);
      ASSERT_NE(map, MAP_FAILED);
      const guint8 *bytes = static_cast<const guint8 *>(map) + (c.offset - base);
      EXPECT_EQ(memcmp(bytes, f.chunks[i].data(), c.size), 0);
      // The mapping is a second, read-only view of the descriptor. The flipped byte can show up
      // there only if c.data points into the same shared memory and not into a copy.
      c.data[0] ^= 0xff; /* written in place, seen through the mapping */
      EXPECT_EQ(bytes[0], guint8(f.chunks[i][0] ^ 0xff));
      munmap(map, len);
    }
    // After the last chunk a take gives size 0, which is the end mark that frame_bytes() stops at.
    EXPECT_EQ(kelm_frame_take_chunk(frame, nullptr).size, 0u);
    give_back(stream, buffer);
  }
}

TEST_F(Pool, FrameFlagsAndChunkFailureAsScripted) {
  load_scripted_channel(2);
  g_autoptr(KelmStream) stream = start_stream(KELM_FORMAT_H264);
  ASSERT_NE(stream, nullptr);
  ScriptedFrame f({pattern(10, 1), pattern(10, 2), pattern(10, 3)}, KELM_FRAME_TYPE_H264_IDR);
  f.timestamp = 123456;
  f.custom_timestamp = 1700000000000000;
  f.header_size = 4;
  f.incomplete = TRUE;
  f.hidden = TRUE;
  f.no_fd = TRUE;
  // Counted from 1: with three chunks and the value 2, the first take below succeeds and the
  // second fails with fail_code.
  f.fail_chunk = 2;
  f.fail_code = KELM_ERROR_IO;
  ASSERT_TRUE(f.queue());
  KelmBuffer *buffer = next_buffer(stream);
  ASSERT_NE(buffer, nullptr);
  KelmFrame *frame = kelm_buffer_get_frame(buffer);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(kelm_frame_get_frame_type(frame), guint32(KELM_FRAME_TYPE_H264_IDR));
  EXPECT_EQ(kelm_frame_get_timestamp(frame), 123456u);
  EXPECT_EQ(kelm_frame_get_custom_timestamp(frame), 1700000000000000u);
  EXPECT_EQ(kelm_frame_get_header_size(frame), 4);
  EXPECT_FALSE(kelm_frame_shown(frame));
  EXPECT_FALSE(kelm_buffer_is_complete(buffer));
  EXPECT_EQ(kelm_buffer_get_fd(buffer), -1);
  EXPECT_EQ(kelm_frame_take_chunk(frame, nullptr).status, 0);
  g_autoptr(GError) error = nullptr;
  KelmChunk failed = kelm_frame_take_chunk(frame, &error);
  EXPECT_EQ(failed.status, KELM_CHUNK_STATUS_ERROR);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, KELM_ERROR_IO);
  // A failed chunk does not end the loan, so the buffer is returned like any other.
  give_back(stream, buffer);

  // A buffer can arrive without a frame. It still takes up a slot in the pool and has to be given
  // back.
  ScriptedFrame none({pattern(10, 4)}, KELM_FRAME_TYPE_YUV);
  none.no_frame = TRUE;
  ASSERT_TRUE(none.queue());
  buffer = next_buffer(stream);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(kelm_buffer_get_frame(buffer), nullptr);
  give_back(stream, buffer);
}

/* A frame its source did not stamp takes the times of the moment it is
 * handed out, whatever the source: the monotonic microseconds and the UNIX
 * time (derived from the monotonic one, so within a few microseconds). */
struct StampCase {
  const char *name;
  const char *scenario;
  bool scripted;
};

class PoolStamps : public Pool, public ::testing::WithParamInterface<StampCase> {};

TEST_P(PoolStamps, UnstampedFramesTakeTheTimeTheyAreHandedOut) {
  const StampCase &c = GetParam();
  ASSERT_TRUE(kelm_sim_load_scenario(c.scenario, nullptr));
  g_autoptr(KelmStream) stream = start_stream(KELM_FORMAT_YUV);
  ASSERT_NE(stream, nullptr);
  for (int i = 0; i < 3; ++i) {
    if (c.scripted) {
      // A scripted channel has nothing to deliver until a frame is queued, so each round queues
      // its own; the replay source needs no such step.
      ASSERT_TRUE(ScriptedFrame({pattern(64, 1)}, KELM_FRAME_TYPE_YUV).queue());
    }
    g_usleep(2000); /* ready well before it is taken */
    // Both clocks are read just before and just after the take, and the stamps must fall between.
    // A stamp made when the frame became ready would lie before mono0, because of the 2 ms sleep.
    const guint64 mono0 = guint64(g_get_monotonic_time()), real0 = guint64(g_get_real_time());
    KelmBuffer *buffer = next_buffer(stream);
    ASSERT_NE(buffer, nullptr);
    const guint64 mono1 = guint64(g_get_monotonic_time()), real1 = guint64(g_get_real_time());
    KelmFrame *frame = kelm_buffer_get_frame(buffer);
    ASSERT_NE(frame, nullptr);
    EXPECT_GE(kelm_frame_get_timestamp(frame), mono0) << "frame " << i;
    EXPECT_LE(kelm_frame_get_timestamp(frame), mono1) << "frame " << i;
    // The UNIX time is derived from the monotonic clock and may fall slightly below real0, so 1000
    // microseconds of slack are allowed. That is less than the 2000 slept above, so the slack
    // alone does not let a stamp from before the sleep pass.
    EXPECT_GE(kelm_frame_get_custom_timestamp(frame) + 1000, real0) << "frame " << i;
    EXPECT_LE(kelm_frame_get_custom_timestamp(frame), real1) << "frame " << i;
    give_back(stream, buffer);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sources, PoolStamps,
    ::testing::Values(
        StampCase{"scripted",
                  R"({"channels": [{"number": 1, "source": "scripted", "pool_size": 2}]})", true},
        StampCase{"replay",
                  R"({"channels": [{"number": 1, "source": "replay", "pool_size": 2,)"
                  R"( "resolutions": ["64x48"], "replay": {}}]})",
                  false}),
    [](const auto &info) { return std::string(info.param.name); });

// No stream is started, so size is judged when the frame is queued: with 8192-byte buffers, 9000
// bytes are refused and 8000 accepted. The refused frame must leave nothing behind, so the queue
// holds one.
TEST_F(Pool, OversizedScriptedFrameIsRefused) {
  load_scripted_channel(2, ", \"buffer_size\": 8192");
  EXPECT_FALSE(ScriptedFrame({pattern(9000, 1)}, KELM_FRAME_TYPE_YUV).queue());
  EXPECT_TRUE(ScriptedFrame({pattern(8000, 1)}, KELM_FRAME_TYPE_YUV).queue());
  EXPECT_EQ(kelm_sim_queued_frames(1), 1u);
}

} /* namespace */
