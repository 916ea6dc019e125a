/* Waiting for library buffers: resumed waits, spurious wake-ups, library and
 * poll failures, buffers without a frame, and unlock while waiting. */
#include <ostream>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include <gst/base/gstbasesrc.h>

#include "delivery-test.h"

namespace {

class AcquisitionTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    load_scenario(scripted_scenario());
  }
};

ScriptedFrame jpeg_frame() {
  return ScriptedFrame({{0xFF, 0xD8, 0xFF, 0xE0, 0x01, 0x02, 0xFF, 0xD9}}, KELM_FRAME_TYPE_JPEG);
}

/* A frame queued now comes out as a buffer, and nothing was posted. */
void expect_next_frame_delivered(SourceHarness &src) {
  queue_frame(jpeg_frame());
  GstBuffer *buffer = src.pull();
  ASSERT_NE(buffer, nullptr);
  gst_buffer_unref(buffer);
  EXPECT_TRUE(src.errors().empty());
}

/* ---- The streaming thread, seen from outside ------------------------------- */

std::atomic<pid_t> streaming_tid{0};

/* "stream-id" is emitted on the thread that negotiates, the streaming thread. */
void on_stream_id(GstElement *, guint, guint, guint, gpointer) {
  streaming_tid = pid_t(syscall(SYS_gettid));
}

/* TRUE while the thread is blocked in poll() or ppoll(). */
bool blocked_in_poll(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  in >> number;
  bool in_poll = false;
#ifdef SYS_poll
  in_poll = in_poll || number == SYS_poll;
#endif
#ifdef SYS_ppoll
  in_poll = in_poll || number == SYS_ppoll;
#endif
  return in_poll;
}

std::atomic<int> signals_caught{0};
void count_signal(int) { signals_caught++; }

/* Installs a handler for SIGUSR1 without SA_RESTART, so that a poll it
 * interrupts fails with EINTR. */
class InterruptingSignal {
 public:
  InterruptingSignal() {
    struct sigaction sa = {};
    sa.sa_handler = count_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, &old_);
  }
  ~InterruptingSignal() { sigaction(SIGUSR1, &old_, nullptr); }

 private:
  struct sigaction old_;
};

/* Starts a harness whose streaming thread is waiting in poll for a frame. */
void start_waiting(SourceHarness &src) {
  streaming_tid = 0;
  g_signal_connect(src.element(), "stream-id", G_CALLBACK(on_stream_id), nullptr);
  src.start();
  ASSERT_TRUE(wait_until([] { return streaming_tid != 0; }));
  ASSERT_TRUE(wait_until([] { return blocked_in_poll(streaming_tid); }));
}

/* Interrupts the poll of the streaming thread with a signal and waits until
 * it is back in poll. */
void interrupt_poll() {
  const int before = signals_caught;
  ASSERT_EQ(syscall(SYS_tgkill, getpid(), pid_t(streaming_tid), SIGUSR1), 0);
  ASSERT_TRUE(wait_until([&] { return signals_caught > before; }));
  ASSERT_TRUE(wait_until([] { return blocked_in_poll(streaming_tid); }));
}

/* A poll interrupted by a signal (EINTR) is resumed without a message.  EAGAIN
 * takes the same branch; nothing makes GstPoll answer it on demand here. */
TEST_F(AcquisitionTest, InterruptedWaitIsResumed) {
  InterruptingSignal sig;
  SourceHarness src(kJpegCaps);
  start_waiting(src);
  for (int i = 0; i < 3; i++) interrupt_poll();
  /* The one take that found nothing before the wait; none per interruption. */
  EXPECT_EQ(kelm_sim_call_count("kelm_stream_get_buffer"), 1u);
  expect_next_frame_delivered(src);
}

/* Three wake-ups that bring no buffer (code 13), then a buffer: one buffer,
 * no message. */
TEST_F(AcquisitionTest, SpuriousWakeupsWaitAgain) {
  kelm_sim_spurious_wakeups(1, 3);
  queue_frame(jpeg_frame());
  SourceHarness src(kJpegCaps);
  src.start();
  GstBuffer *buffer = src.pull();
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(buffer_bytes(buffer), jpeg_frame().chunks[0]);
  gst_buffer_unref(buffer);
  /* Three answers "no buffer", the frame, and perhaps already the next
   * create's take that finds nothing and waits. */
  EXPECT_GE(kelm_sim_call_count("kelm_stream_get_buffer"), 4u);
  EXPECT_LE(kelm_sim_call_count("kelm_stream_get_buffer"), 5u);
  EXPECT_EQ(counters().handed_out, 1u);
  EXPECT_TRUE(src.errors().empty());
}

struct ReadFailure {
  const char *name;
  gint code;
  gint gst_code;
};

/* gtest names the row instead of dumping its bytes. */
void PrintTo(const ReadFailure &c, std::ostream *os) { *os << c.name; }

class ReadFailureTest : public AcquisitionTest,
                        public ::testing::WithParamInterface<ReadFailure> {};

/* Busy codes (6, 7, 16) are RESOURCE / BUSY, every other one RESOURCE / READ;
 * both quote the library and carry its code. */
TEST_P(ReadFailureTest, ReportsLibraryCode) {
  const ReadFailure &c = GetParam();
  kelm_sim_fail_call("kelm_stream_get_buffer", 0, 1, c.code, "scripted refusal");
  queue_frame(jpeg_frame());
  SourceHarness src(kJpegCaps);
  src.start();
  ASSERT_TRUE(src.wait_for_error());
  const auto errors = src.element_errors();
  ASSERT_EQ(errors.size(), 1u);
  const PostedError &e = errors[0];
  EXPECT_EQ(e.text, "error reading buffer from kelm: scripted refusal");
  EXPECT_EQ(e.domain, GST_RESOURCE_ERROR);
  EXPECT_EQ(e.code, c.gst_code);
  EXPECT_EQ(e.kelm_error_code, c.code);
  EXPECT_NE(e.debug.find("KELM Error"), std::string::npos) << e.debug;
  EXPECT_NE(e.debug.find("get_kelm_buffer_and_frame"), std::string::npos) << e.debug;
  EXPECT_EQ(kelm_sim_call_count("kelm_stream_get_buffer"), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, ReadFailureTest,
    ::testing::Values(
        ReadFailure{"in_use_7", KELM_ERROR_IN_USE, GST_RESOURCE_ERROR_BUSY},
        ReadFailure{"access_denied_6", KELM_ERROR_ACCESS_DENIED, GST_RESOURCE_ERROR_BUSY},
        ReadFailure{"busy_16", KELM_ERROR_BUSY, GST_RESOURCE_ERROR_BUSY},
        ReadFailure{"not_available_5", KELM_ERROR_NOT_AVAILABLE, GST_RESOURCE_ERROR_READ},
        ReadFailure{"io_9", KELM_ERROR_IO, GST_RESOURCE_ERROR_READ}),
    [](const auto &info) { return std::string(info.param.name); });

/* A poll that fails for a reason other than EINTR, EAGAIN or EBUSY is an
 * error without details.  EBADF cannot be provoked honestly (poll reports a
 * bad descriptor in revents, not as a failure); what the kernel does refuse
 * is a set larger than RLIMIT_NOFILE, with EINVAL.  The limit is lowered while
 * the thread waits and the wait is interrupted, so the next poll fails. */
TEST_F(AcquisitionTest, FailingPollIsAnError) {
  /* valgrind keeps descriptors of its own and ignores a lower RLIMIT_NOFILE. */
  if (g_getenv("KELM_UNDER_VALGRIND")) GTEST_SKIP() << "the descriptor limit is valgrind's";
  InterruptingSignal sig;
  SourceHarness src(kJpegCaps);
  start_waiting(src);
  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old_limit), 0);
  struct rlimit low = old_limit;
  low.rlim_cur = 1;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  const int before = signals_caught;
  syscall(SYS_tgkill, getpid(), pid_t(streaming_tid), SIGUSR1);
  const bool caught = wait_until([&] { return signals_caught > before; });
  const bool posted = src.wait_for_error();
  setrlimit(RLIMIT_NOFILE, &old_limit);
  ASSERT_TRUE(caught);
  ASSERT_TRUE(posted);
  const auto errors = src.element_errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].text, std::string("poll failed: ") + g_strerror(EINVAL));
  EXPECT_EQ(errors[0].domain, GST_RESOURCE_ERROR);
  EXPECT_EQ(errors[0].code, GST_RESOURCE_ERROR_READ);
  EXPECT_FALSE(errors[0].has_details);
  /* No debug text after the location GStreamer puts first. */
  EXPECT_NE(errors[0].debug.find("get_kelm_buffer_and_frame"), std::string::npos);
  EXPECT_EQ(errors[0].debug.find('\n'), std::string::npos) << errors[0].debug;
  EXPECT_EQ(kelm_sim_call_count("kelm_stream_get_buffer"), 1u) << "only the take before the wait";
}

/* A buffer without a frame goes back to its stream exactly once (not only
 * released, which would lose it to the pool) and is reported. */
TEST_F(AcquisitionTest, BufferWithoutFrameIsGivenBack) {
  ScriptedFrame f = jpeg_frame();
  f.no_frame = true;
  queue_frame(f);
  SourceHarness src(kJpegCaps);
  src.start();
  ASSERT_TRUE(src.wait_for_error());
  const auto errors = src.element_errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(g_str_has_prefix(errors[0].text.c_str(),
                               "error reading frame from kelm buffer: system error: "))
      << errors[0].text;
  EXPECT_EQ(errors[0].domain, GST_RESOURCE_ERROR);
  EXPECT_EQ(errors[0].code, GST_RESOURCE_ERROR_READ);
  EXPECT_EQ(errors[0].kelm_error_code, 0);
  EXPECT_NE(errors[0].debug.find("KELM Error"), std::string::npos);
  /* Given back while the element still runs, not at stop. */
  const auto c = counters();
  EXPECT_EQ(c.handed_out, 1u);
  EXPECT_EQ(c.given_back, 1u);
  EXPECT_EQ(c.outstanding, 0u);
  EXPECT_EQ(c.lost, 0u);
}

/* Unlock while waiting: the wait ends with flushing and nothing is posted.
 * A flushing element never asks the library for a buffer, not even for one
 * that is ready; after the flush the element streams on. */
TEST_F(AcquisitionTest, UnlockWhileWaitingFlushes) {
  SourceHarness src(kJpegCaps);
  start_waiting(src);
  ASSERT_EQ(kelm_sim_call_count("kelm_stream_get_buffer"), 1u) << "the take before the wait";
  ASSERT_TRUE(gst_element_send_event(src.element(), gst_event_new_flush_start()));
  /* The streaming thread leaves the wait and pauses. */
  GstPad *pad = gst_element_get_static_pad(src.element(), "src");
  ASSERT_TRUE(wait_until([&] { return gst_pad_get_task_state(pad) == GST_TASK_PAUSED; }));
  gst_object_unref(pad);
  EXPECT_EQ(kelm_sim_call_count("kelm_stream_get_buffer"), 1u);
  /* A frame ready while flushing: create answers FLUSHING without a take. */
  queue_frame(jpeg_frame());
  GstBaseSrc *base = GST_BASE_SRC(src.element());
  GstBuffer *taken = nullptr;
  EXPECT_EQ(GST_BASE_SRC_GET_CLASS(base)->create(base, 0, 0, &taken), GST_FLOW_FLUSHING);
  EXPECT_EQ(taken, nullptr);
  EXPECT_EQ(kelm_sim_call_count("kelm_stream_get_buffer"), 1u);
  ASSERT_TRUE(gst_element_send_event(src.element(), gst_event_new_flush_stop(TRUE)));
  expect_next_frame_delivered(src);
}

/* Stopping while waiting: no message, no buffer taken (the one take before
 * the wait found none). */
TEST_F(AcquisitionTest, StopWhileWaiting) {
  SourceHarness src(kJpegCaps);
  start_waiting(src);
  ASSERT_EQ(gst_element_set_state(src.element(), GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
  EXPECT_TRUE(src.errors().empty());
  EXPECT_EQ(kelm_sim_call_count("kelm_stream_get_buffer"), 1u) << "only the take before the wait";
}

} /* namespace */
