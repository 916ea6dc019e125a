/* Helpers of the frame delivery and frame wrapping tests: scripted frames,
 * hand-built H.264/H.265 units, and kelmsrc under a GstHarness. */
#pragma once

#include <gst/check/gstharness.h>
#include <gst/gst.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "test-common.h"

using Bytes = std::vector<guint8>;

Bytes cat(std::initializer_list<Bytes> parts);
/* 00 00 00 01 followed by the unit. */
Bytes sc(const Bytes &unit);
/* The unit preceded by its length as 4 bytes big-endian (avc / hvc1 form). */
Bytes lp(const Bytes &unit);
Bytes memory_bytes(GstMemory *memory);
Bytes buffer_bytes(GstBuffer *buffer);
std::vector<Bytes> memories_of(GstBuffer *buffer);
std::string hex(const Bytes &bytes);

/* ---- Hand-built units (valid-looking, no 00 00 runs) -------------------- */

/* SPS with level_idc `level`: 11 bytes, profile 66. */
Bytes h264_sps(guint8 level = 31);
Bytes h264_pps();
/* SEI whose first payload has type `payload_type`. */
Bytes h264_sei(guint8 payload_type);
Bytes h264_idr_slice();
Bytes h264_p_slice();

/* VPS whose general_level_idc (byte 17) is `level`: 20 bytes. */
Bytes h265_vps(guint8 level = 93);
Bytes h265_sps();
Bytes h265_pps();
/* Prefix SEI (type 39) with the given second header byte and payload type. */
Bytes h265_sei(guint8 second_byte, guint8 payload_type);
Bytes h265_idr_slice();
Bytes h265_p_slice();

/* ---- Scripted frames ------------------------------------------------------- */

struct ScriptedFrame {
  guint32 type = KELM_FRAME_TYPE_JPEG;
  guint64 timestamp = 0;        /* us on CLOCK_MONOTONIC, 0 = now */
  guint64 custom_timestamp = 0; /* us UNIX time, 0 = now */
  gint32 header_size = -1;
  bool incomplete = false;
  bool no_frame = false;
  bool no_fd = false;
  bool page_align = false;
  guint fail_chunk = 0;
  gint fail_code = 0;
  std::vector<Bytes> chunks;
};

/* Key frames: the parameter sets, the given further header units, then the
 * slice; header_size covers everything before the slice. */
ScriptedFrame h264_key_frame(std::vector<Bytes> extra_header = {}, Bytes slice = h264_idr_slice(),
                             guint8 level = 31);
ScriptedFrame h265_key_frame(std::vector<Bytes> extra_header = {}, guint8 level = 93);

/* Queues the frame for the scripted source of the channel; fails the test
 * when the stand-in refuses it. */
void queue_frame(const ScriptedFrame &frame, guint channel = 1);

/* A scenario whose channels (1 and those listed) deliver scripted frames. */
std::string scripted_scenario(const std::string &extra_channel_members = "");
void load_scenario(const std::string &json);

/* ---- kelmsrc under a harness ---------------------------------------------- */

/* Errors that are not GstBaseSrc's own "Internal data stream error". */
std::vector<PostedError> element_errors(ErrorWatch &watch);

class SourceHarness {
 public:
  explicit SourceHarness(const char *sink_caps);
  ~SourceHarness();
  SourceHarness(const SourceHarness &) = delete;
  SourceHarness &operator=(const SourceHarness &) = delete;

  GstElement *element() const { return h_->element; }
  GstHarness *harness() const { return h_; }
  ErrorWatch &watch() { return *watch_; }
  void play() { gst_harness_play(h_); }
  /* The next buffer within timeout_ms, or NULL. */
  GstBuffer *pull(int timeout_ms = 10000);
  /* Events received so far (taken off the harness), in order. */
  std::vector<GstEvent *> take_events();
  /* Waits until the element posted an error (of any kind). */
  bool wait_for_error(int timeout_ms = 10000);
  /* Ends the harness now (element to NULL and finalized). */
  void teardown();
  /* What left the element's source pad so far, in order: "buffer", "caps",
   * "caps+codec_data", "segment", "tag", ... */
  std::vector<std::string> flow_log();

 private:
  static GstPadProbeReturn record(GstPad *pad, GstPadProbeInfo *info, gpointer self);
  GstHarness *h_;
  ErrorWatch *watch_;
  GMutex log_lock_;
  std::vector<std::string> log_;
};

KelmSimCounters counters();
