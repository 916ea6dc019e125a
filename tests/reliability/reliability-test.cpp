/*
 * Waits here run against bounds multiplied by one process-wide scale, so a hang ends in a failed
 * check or an abort. A blocking call is covered by a watchdog thread living as long as the scope
 * around it, while asynchronous results are polled up to a deadline. Buffer checks read the
 * library's counters once its streams have wound down. The remaining functions build pipelines,
 * held buffers and scripted frames for the tests.
 */
#include "reliability-test.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "asan-options.h" /* full unwinding, so that tests/lsan.supp sees GLib start-up */
#include "av1-fixtures.h"

// The environment is read on the first call only. atoi gives 0 for text that is not a number, so
// "abc", "0" and "-2" all yield 1, and no bound can shrink to zero.
int wait_scale() {
  static const int scale = [] {
    const char *v = g_getenv("KELM_WAIT_SCALE");
    const int s = v ? atoi(v) : 1;
    return s > 0 ? s : 1;
  }();
  return scale;
}

Watchdog::Watchdog(std::string what, int seconds) : what_(std::move(what)) {
  const int bound = seconds * wait_scale();
  thread_ = std::thread([this, bound] {
    std::unique_lock<std::mutex> guard(lock_);
    // The predicate is tested under the lock before sleeping, so a destructor that runs before
    // this thread first waits is still noticed.
    if (!done_cv_.wait_for(guard, std::chrono::seconds(bound), [this] { return done_; })) {
      std::fprintf(stderr, "watchdog: \"%s\" did not complete within %d s: deadlock\n",
                   what_.c_str(), bound);
      std::abort();
    }
  });
}

Watchdog::~Watchdog() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    done_ = true;
  }
  done_cv_.notify_one();
  // The join must come after the lock is released, since the thread needs it to wake and return;
  // it also keeps the members alive until the thread has finished with them.
  thread_.join();
}

bool set_state_bounded(GstElement *element, GstState state) {
  Watchdog dog(std::string("set_state ") + gst_element_state_get_name(state) + " of " +
               GST_OBJECT_NAME(element));
  GstStateChangeReturn ret = gst_element_set_state(element, state);
  // This 30 s bound is below the watchdog's 60 s, so a stalled asynchronous change returns false
  // here instead of aborting. A result still ASYNC means the time ran out; NO_PREROLL, usual for
  // live sources, counts as success.
  if (ret == GST_STATE_CHANGE_ASYNC)
    ret = gst_element_get_state(element, nullptr, nullptr, 30 * GST_SECOND * wait_scale());
  return ret != GST_STATE_CHANGE_FAILURE && ret != GST_STATE_CHANGE_ASYNC;
}

void expect_all_given_back(const std::string &where, guint max_live) {
  EXPECT_TRUE(kelm_sim_wait_idle(max_live, 30 * G_USEC_PER_SEC * wait_scale()))
      << where << ": buffers still outstanding or streams still alive";
  KelmSimCounters c;
  kelm_sim_get_counters(&c);
  EXPECT_EQ(c.outstanding, 0u) << where;
  EXPECT_EQ(c.given_back, c.handed_out) << where << ": not every buffer went back";
  EXPECT_EQ(c.lost, 0u) << where << ": buffers released without being given back";
  EXPECT_EQ(c.double_unrefs, 0u) << where << ": buffers given back twice";
  EXPECT_EQ(c.foreign_unrefs, 0u) << where << ": buffers given back to another stream";
  EXPECT_EQ(c.calls_after_free, 0u) << where << ": calls on a stream after its last reference";
}

const char *hold_name(Hold hold) {
  switch (hold) {
    case Hold::kRef: return "ref";
    case Hold::kShallowCopy: return "shallow copy";
    case Hold::kShare: return "shared sub-range";
    case Hold::kDeepCopy: return "deep copy";
  }
  return "?";
}

GstBuffer *hold_buffer(GstBuffer *buffer, Hold hold) {
  GstBuffer *held = nullptr;
  switch (hold) {
    // Returns early to pass the caller's reference on; the other forms drop it at the end and
    // survive on their own references or bytes.
    case Hold::kRef: return buffer;
    case Hold::kShallowCopy: held = gst_buffer_copy(buffer); break;
    case Hold::kShare: {
      GstMemory *memory = gst_buffer_peek_memory(buffer, 0);
      // A 64-byte memory is shared as 62 bytes from offset 1; with two bytes or fewer the whole
      // memory is shared, -1 meaning up to its end.
      const gsize size = gst_memory_get_sizes(memory, nullptr, nullptr);
      held = gst_buffer_new();
      /* The middle of the memory: neither end of what the element wrapped. */
      gst_buffer_append_memory(
          held, gst_memory_share(memory, size > 2 ? 1 : 0, size > 2 ? gssize(size - 2) : -1));
      break;
    }
    case Hold::kDeepCopy: held = gst_buffer_copy_deep(buffer); break;
  }
  gst_buffer_unref(buffer);
  return held;
}

GstElement *launch_pipeline(const std::string &description) {
  GError *error = nullptr;
  GstElement *pipeline = gst_parse_launch(description.c_str(), &error);
  EXPECT_NE(pipeline, nullptr) << description << ": " << (error ? error->message : "");
  // gst_parse_launch can return a pipeline and still set an error, so both are checked.
  EXPECT_EQ(error, nullptr) << description << ": " << error->message;
  g_clear_error(&error);
  return pipeline;
}

GstElement *child(GstElement *bin, const char *name) {
  GstElement *e = gst_bin_get_by_name(GST_BIN(bin), name);
  // The result stays valid only while the bin holds the element.
  if (e) gst_object_unref(e);
  return e;
}

PadCounter::PadCounter(GstPad *pad) {
  // The probe keeps a plain pointer to this object, which must outlive the pad's data flow.
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, on_buffer, this, nullptr);
}

GstPadProbeReturn PadCounter::on_buffer(GstPad *, GstPadProbeInfo *, gpointer data) {
  auto *self = static_cast<PadCounter *>(data);
  // Stored before the count rises, so a thread that sees the count also finds last_thread_ set.
  self->last_thread_ = g_thread_self();
  self->buffers_.fetch_add(1);
  return GST_PAD_PROBE_OK;
}

bool PadCounter::wait_for(guint n) {
  return wait_until([&] { return buffers_.load() >= n; }, 30000 * wait_scale());
}

ScriptedFrame jpeg_frame() {
  return ScriptedFrame({Bytes(64, 0xA5), Bytes(32, 0x5A)}, KELM_FRAME_TYPE_JPEG);
}

ScriptedFrame h264_delta_frame() {
  ScriptedFrame f({sc(h264_p_slice())}, KELM_FRAME_TYPE_H264_P);
  f.header_size = 0;
  return f;
}

ScriptedFrame av1_key_frame() {
  return ScriptedFrame({Bytes(kAomProfile0_8bit, kAomProfile0_8bit + sizeof kAomProfile0_8bit)},
                       KELM_FRAME_TYPE_AV1_KEY);
}

ScriptedFrame av1_delta_frame() {
  return ScriptedFrame({{0x12, 0x00, 0x32, 0x05, 0x10, 0x20, 0x30, 0x40, 0x50}},
                       KELM_FRAME_TYPE_AV1_INTER);
}
