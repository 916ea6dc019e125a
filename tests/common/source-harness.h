/* kelmsrc under a GstHarness on the simulated camera: the harness of every
 * suite that drives the element itself. */
#pragma once

#include <gst/base/gstbasesrc.h>
#include <gst/check/gstharness.h>
#include <gst/gst.h>

#include <string>
#include <vector>

#include "source-state.h"
#include "test-common.h"

/* "stream-id" emissions seen by the harness. */
struct StreamIdSignal {
  guint id, width, height;
};

/* How a test uses the harness. */
struct HarnessOptions {
  /* Buffers go back to the camera as soon as they reach the sink side, so
   * that the camera's counts show the element's own holdings. */
  bool drop_buffers = false;
  /* play() waits for caps on the pad also where coded caps wait for the
   * first key frame: for channels that give frames by themselves. */
  bool caps_on_pad = false;
};

/* The element's answer to a latency query. */
struct LatencyAnswer {
  bool answered = false;
  gboolean live = FALSE;
  GstClockTime min = GST_CLOCK_TIME_NONE, max = 0;
};

class SourceHarness {
 public:
  /* The sink side accepts (and answers caps queries with) `sink_caps`. */
  explicit SourceHarness(const char *sink_caps, const std::vector<Prop> &props = {},
                         HarnessOptions options = {});
  ~SourceHarness();
  SourceHarness(const SourceHarness &) = delete;
  SourceHarness &operator=(const SourceHarness &) = delete;

  GstElement *element() const { return h_->element; }
  GstHarness *harness() const { return h_; }
  GstBaseSrc *basesrc() const { return GST_BASE_SRC(h_->element); }
  GstPad *srcpad() const { return GST_BASE_SRC_PAD(h_->element); }
  /* What tests read of the element's own state. */
  SourceState &state() { return state_; }

  void set(const char *name, const char *value);
  void set(const std::vector<Prop> &props);
  /* The property's value as text: the nick of an enum, otherwise the
   * serialised value ("NULL" for a NULL string). */
  std::string get(const char *name);

  /* To PLAYING, without waiting for anything. */
  void start();
  /* To PLAYING; waits (bounded) for the first negotiation to end: true when
   * the element chose its caps (see HarnessOptions::caps_on_pad), false when the
   * state change failed or GstBaseSrc stopped its streaming thread. */
  bool play();
  /* Down to `state` (NULL: stopped, READY: kept open) and play() again. */
  bool restart(GstState state = GST_STATE_NULL);
  /* To NULL. */
  void stop();
  /* Ends the harness now (element to NULL and finalized). */
  void teardown();
  /* After a failed negotiation GstBaseSrc has paused its streaming thread and
   * sent EOS, so the pad takes no caps any more: this calls the fixate slot
   * directly with what GstBaseSrc would offer.  True when it fixated. */
  bool renegotiate();

  /* The source pad's caps (owned), or NULL. */
  GstCaps *caps();
  /* The caps agreed on: the pad's, or those of a coded stream that wait for
   * its first key frame (owned), or NULL. */
  GstCaps *negotiated_caps();

  LatencyAnswer latency();

  /* The next buffer within timeout_ms, or NULL. */
  GstBuffer *pull(int timeout_ms = 10000);
  /* Events received so far (taken off the harness), in order. */
  std::vector<GstEvent *> take_events();
  /* What left the element's source pad so far, in order: "buffer", "caps",
   * "caps+codec_data", "segment", "tag", ... */
  std::vector<std::string> flow_log();
  std::vector<StreamIdSignal> stream_ids();

  /* Errors (warnings) posted so far, in order. */
  std::vector<PostedError> errors();
  std::vector<PostedError> warnings();
  /* The element's own errors: all but GstBaseSrc's flow error. */
  std::vector<PostedError> element_errors();
  /* Waits until the element posted an error (of any kind). */
  bool wait_for_error(int timeout_ms = 10000);

 private:
  static GstPadProbeReturn record(GstPad *pad, GstPadProbeInfo *info, gpointer self);
  static void on_stream_id(GstElement *, guint id, guint width, guint height, gpointer self);
  size_t flow_errors();

  GstHarness *h_;
  ErrorWatch *watch_;
  SourceState state_;
  HarnessOptions options_;
  GMutex lock_; /* guards log_ and stream_ids_, written by the streaming thread */
  std::vector<std::string> log_;
  std::vector<StreamIdSignal> stream_ids_;
};

/* Text of a property value, as SourceHarness::get gives it. */
std::string value_text(const GValue *value);
