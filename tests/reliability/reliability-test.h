/* Helpers of the reliability tests: bounded waits that fail instead of
 * hanging, the stand-in's buffer accounting, the forms in which a consumer
 * holds an output buffer, and kelmsrc pipelines over scripted channels. */
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "delivery-test.h"

/* Scale of every bound below, from KELM_WAIT_SCALE (default 1): the valgrind
 * run sets it, since everything is about 30 times slower there. */
int wait_scale();

/* Aborts the process, naming what it guarded, when it is not destroyed
 * within its bound: a deadlock fails the test program instead of hanging it.
 * The bound is generous (a hang, not a slow machine, is what trips it). */
class Watchdog {
 public:
  explicit Watchdog(std::string what, int seconds = 60);
  ~Watchdog();
  Watchdog(const Watchdog &) = delete;
  Watchdog &operator=(const Watchdog &) = delete;

 private:
  std::string what_;
  std::mutex lock_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

/* gst_element_set_state under a watchdog, then gst_element_get_state with a
 * bound when the change is asynchronous.  TRUE when the state was reached. */
bool set_state_bounded(GstElement *element, GstState state);

/* ---- Accounting of the stand-in -------------------------------------------- */

/* Waits (bounded) until no library buffer is outstanding and at most
 * max_live streams are alive, then checks that every buffer handed out went
 * back exactly once, to its own stream, and that no call reached a freed
 * stream.  `where` names the case in failure messages. */
void expect_all_given_back(const std::string &where, guint max_live = 0);

/* ---- How a consumer holds a buffer ------------------------------------- */

enum class Hold {
  kRef,         /* the buffer itself */
  kShallowCopy, /* gst_buffer_copy: new buffer, same memories */
  kShare,       /* a new buffer with a gst_memory_share sub-range of memory 0 */
  kDeepCopy,    /* gst_buffer_copy_deep: the bytes copied */
};
const char *hold_name(Hold hold);
/* The held form of buffer (taken). */
GstBuffer *hold_buffer(GstBuffer *buffer, Hold hold);

/* ---- Pipelines -------------------------------------------------------------- */

/* gst_parse_launch that fails the test on a parse error (returns NULL then). */
GstElement *launch_pipeline(const std::string &description);
/* A child of a bin, without keeping a reference (the bin keeps it). */
GstElement *child(GstElement *bin, const char *name);

/* Counts the buffers crossing a pad and the threads they cross it on. */
class PadCounter {
 public:
  explicit PadCounter(GstPad *pad);
  guint buffers() const { return buffers_.load(); }
  /* Waits (bounded) until at least n buffers crossed. */
  bool wait_for(guint n);
  GThread *last_thread() const { return last_thread_.load(); }

 private:
  static GstPadProbeReturn on_buffer(GstPad *, GstPadProbeInfo *info, gpointer self);
  std::atomic<guint> buffers_{0};
  std::atomic<GThread *> last_thread_{nullptr};
};

/* Frames used where the content does not matter: JPEG of two chunks. */
ScriptedFrame jpeg_frame();
/* H.264 delta frame (header size 0, one slice). */
ScriptedFrame h264_delta_frame();
/* AV1 key frame (a libaom sequence header and frame) and delta frame. */
ScriptedFrame av1_key_frame();
ScriptedFrame av1_delta_frame();
