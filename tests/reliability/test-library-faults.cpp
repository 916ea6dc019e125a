/* Faults of the library that once became silent stalls or a spinning
 * thread: give-backs it refuses (once, while the element waits, or always), a descriptor that hangs
 * up or fails, a failing read after some frames, and a descriptor that
 * stays readable while the library has no buffer.  Each row ends in the
 * designed message, every buffer handed out is accounted for (given back,
 * or lost to a refusal after its handle was released), and no thread spins. */
#include <time.h>

#include <string>
#include <vector>

#include "reliability-test.h"

namespace {

enum class Fault {
  kRefusedOnce,
  kRefusedWhileWaiting,
  kRefusedAlways,
  kHangUp,
  kDescriptorError,
  kReadErrorAfterFrames,
  kSpuriousForASecond,
};

struct FaultRow {
  const char *name;
  Fault fault;
};

void PrintTo(const FaultRow &row, std::ostream *os) { *os << row.name; }

class LibraryFaults : public SimTest, public ::testing::WithParamInterface<FaultRow> {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    load_scenario(scripted_scenario());
  }
};

double process_cpu_seconds() {
  struct timespec now;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

/* Pulls n buffers, releasing each at once; the number pulled. */
guint pull_and_release(SourceHarness &src, guint n) {
  guint pulled = 0;
  for (; pulled < n; pulled++) {
    GstBuffer *buffer = src.pull(10000 * wait_scale());
    if (!buffer) break;
    gst_buffer_unref(buffer);
  }
  return pulled;
}

void queue_jpeg_frames(guint n) {
  for (guint i = 0; i < n; i++) queue_frame(jpeg_frame());
}

/* The routine a message names, and its own debug text: GStreamer's debug
 * text is "file(line): function (): element path:\ndebug". */
bool posted_from(const PostedError &e, const char *function, const char *debug) {
  return e.debug.find(std::string("): ") + function + " (): ") != std::string::npos &&
         e.debug.find(debug, e.debug.find(":\n")) != std::string::npos;
}

/* Waits until the element's stream runs (its descriptor watched). */
bool stream_started() {
  return wait_until([] { return counters().started_streams == 1; }, 10000 * wait_scale());
}

TEST_P(LibraryFaults, EndsClearlyWithoutSpinning) {
  const FaultRow &row = GetParam();
  Watchdog dog(row.name, 120);
  SourceHarness src(kJpegCaps);
  std::vector<PostedError> errors, warnings;
  auto collect = [&] {
    errors = src.element_errors();
    warnings = src.warnings();
  };
  auto expect_one_refusal_warning = [&] {
    ASSERT_TRUE(wait_until(
        [&] {
          collect();
          return !warnings.empty();
        },
        10000 * wait_scale()));
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].text, "kelm refused a buffer back: scripted refusal");
    EXPECT_EQ(warnings[0].domain, GST_RESOURCE_ERROR);
    EXPECT_EQ(warnings[0].code, GST_RESOURCE_ERROR_FAILED);
    EXPECT_EQ(warnings[0].kelm_error_code, KELM_ERROR_UNKNOWN_BUFFER);
    EXPECT_TRUE(posted_from(warnings[0], "check_give_backs", "KELM Error")) << warnings[0].debug;
    EXPECT_TRUE(errors.empty());
  };

  switch (row.fault) {
    case Fault::kRefusedOnce: {
      kelm_sim_fail_call("kelm_stream_buffer_unref", 1, 1, KELM_ERROR_UNKNOWN_BUFFER,
                         "scripted refusal");
      queue_jpeg_frames(10);
      src.start();
      EXPECT_EQ(pull_and_release(src, 10), 10u);
      expect_one_refusal_warning();
      break;
    }
    case Fault::kRefusedWhileWaiting: {
      /* The buffer is released, and refused, only once the streaming thread
       * waits for the next frame, which never comes. */
      queue_jpeg_frames(1);
      src.start();
      GstBuffer *held = src.pull(10000 * wait_scale());
      ASSERT_NE(held, nullptr);
      ASSERT_TRUE(wait_until([] { return kelm_sim_call_count("kelm_stream_get_buffer") >= 2; },
                             10000 * wait_scale()));
      kelm_sim_fail_call("kelm_stream_buffer_unref", 0, 1, KELM_ERROR_UNKNOWN_BUFFER,
                         "scripted refusal");
      gst_buffer_unref(held);
      expect_one_refusal_warning();
      break;
    }
    case Fault::kRefusedAlways: {
      kelm_sim_fail_call("kelm_stream_buffer_unref", 0, 1000, KELM_ERROR_UNKNOWN_BUFFER,
                         "scripted refusal");
      queue_jpeg_frames(10);
      src.start();
      /* Each buffer is released as it comes, until the element gives up:
       * before the pool's last buffer is lost too. */
      guint pulled = 0;
      ASSERT_TRUE(wait_until(
          [&] {
            if (GstBuffer *buffer = gst_harness_try_pull(src.harness())) {
              gst_buffer_unref(buffer);
              pulled++;
            }
            collect();
            return !errors.empty();
          },
          10000 * wait_scale()));
      EXPECT_LE(pulled, 5u);
      ASSERT_EQ(errors.size(), 1u);
      /* Four or five, as the releases and the element's check meet. */
      EXPECT_TRUE(g_str_has_prefix(errors[0].text.c_str(), "kelm refused ")) << errors[0].text;
      EXPECT_TRUE(g_str_has_suffix(errors[0].text.c_str(), " of 5 buffers back: scripted refusal"))
          << errors[0].text;
      EXPECT_EQ(errors[0].domain, GST_RESOURCE_ERROR);
      EXPECT_EQ(errors[0].kelm_error_code, KELM_ERROR_UNKNOWN_BUFFER);
      ASSERT_EQ(warnings.size(), 1u) << "the first refusal is a warning";
      EXPECT_EQ(warnings[0].kelm_error_code, KELM_ERROR_UNKNOWN_BUFFER);
      break;
    }
    case Fault::kHangUp:
    case Fault::kDescriptorError: {
      src.start();
      ASSERT_TRUE(stream_started());
      const bool hang_up = row.fault == Fault::kHangUp;
      kelm_sim_break_descriptor(1,
                                hang_up ? KELM_SIM_DESCRIPTOR_HANG_UP : KELM_SIM_DESCRIPTOR_ERROR);
      ASSERT_TRUE(src.wait_for_error(10000 * wait_scale()));
      collect();
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].text, hang_up ? "the kelm stream's descriptor was hung up"
                                        : "the kelm stream's descriptor failed");
      EXPECT_EQ(errors[0].domain, GST_RESOURCE_ERROR);
      EXPECT_EQ(errors[0].code, GST_RESOURCE_ERROR_READ);
      /* Noticed in the wait without asking the library again and again: the
       * take before the wait, and the one after the wake-up that broke it. */
      EXPECT_LE(kelm_sim_call_count("kelm_stream_get_buffer"), 2u);
      break;
    }
    case Fault::kReadErrorAfterFrames: {
      kelm_sim_fail_call("kelm_stream_get_buffer", 3, 1, KELM_ERROR_IO, "scripted failure");
      queue_jpeg_frames(4);
      src.start();
      EXPECT_EQ(pull_and_release(src, 3), 3u);
      ASSERT_TRUE(src.wait_for_error(10000 * wait_scale()));
      collect();
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].text, "error reading buffer from kelm: scripted failure");
      EXPECT_EQ(errors[0].kelm_error_code, KELM_ERROR_IO);
      break;
    }
    case Fault::kSpuriousForASecond: {
      queue_jpeg_frames(1);
      src.start();
      ASSERT_EQ(pull_and_release(src, 1), 1u);
      const guint calls_before = kelm_sim_call_count("kelm_stream_get_buffer");
      const double cpu_before = process_cpu_seconds();
      kelm_sim_spurious_wakeups(1, G_MAXUINT);
      g_usleep(1200 * 1000);
      kelm_sim_spurious_wakeups(1, 0);
      const double cpu = process_cpu_seconds() - cpu_before;
      const guint calls = kelm_sim_call_count("kelm_stream_get_buffer") - calls_before;
      /* Spinning takes a whole core and millions of calls.  (valgrind
       * translates the back-off's code on the way, at some cost of its own.) */
      EXPECT_LT(cpu, g_getenv("KELM_UNDER_VALGRIND") ? 0.6 : 0.3)
          << "CPU seconds while the descriptor stayed readable";
      EXPECT_LT(calls, 500u);
      EXPECT_GT(calls, 8u) << "the wait never woke";
      queue_jpeg_frames(1);
      EXPECT_EQ(pull_and_release(src, 1), 1u) << "no frame after the wake-ups stopped";
      collect();
      EXPECT_TRUE(errors.empty());
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].text, "the kelm stream keeps waking up without a buffer");
      EXPECT_EQ(warnings[0].domain, GST_RESOURCE_ERROR);
      EXPECT_EQ(warnings[0].code, GST_RESOURCE_ERROR_READ);
      EXPECT_TRUE(posted_from(warnings[0], "note_spurious_wakeup", " wake-ups in "))
          << warnings[0].debug;
      EXPECT_EQ(warnings[0].kelm_error_code, KELM_ERROR_NO_BUFFER);
      break;
    }
  }

  src.teardown();
  ASSERT_TRUE(kelm_sim_wait_idle(0, 30 * G_USEC_PER_SEC * wait_scale()));
  const KelmSimCounters c = counters();
  EXPECT_EQ(c.outstanding, 0u);
  EXPECT_EQ(c.given_back + c.lost, c.handed_out) << "a buffer neither went back nor was lost";
  EXPECT_EQ(c.double_unrefs, 0u);
  EXPECT_EQ(c.foreign_unrefs, 0u);
  EXPECT_EQ(c.calls_after_free, 0u);
  switch (row.fault) {
    case Fault::kRefusedOnce:
    case Fault::kRefusedWhileWaiting: EXPECT_EQ(c.lost, 1u); break;
    case Fault::kRefusedAlways: EXPECT_EQ(c.given_back, 0u); break;
    default: EXPECT_EQ(c.lost, 0u); break;
  }
  kelm_sim_reset(); /* the losses were the point: SimTest's check is for the others */
}

const FaultRow kRows[] = {
    {"give_back_refused_once", Fault::kRefusedOnce},
    {"give_back_refused_while_waiting", Fault::kRefusedWhileWaiting},
    {"give_back_refused_always", Fault::kRefusedAlways},
    {"descriptor_hung_up", Fault::kHangUp},
    {"descriptor_error", Fault::kDescriptorError},
    {"read_error_after_frames", Fault::kReadErrorAfterFrames},
    {"spurious_wakeups_for_a_second", Fault::kSpuriousForASecond},
};

INSTANTIATE_TEST_SUITE_P(Rows, LibraryFaults, ::testing::ValuesIn(kRows),
                         [](const auto &info) { return std::string(info.param.name); });

} /* namespace */
