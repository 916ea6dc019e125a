/* What tests read of kelmsrc's private state, and the few states a test
 * sets up by hand.  The private record's layout is known to this file's
 * implementation alone. */
#pragma once

#include <gst/gst.h>

#include "gstkelmsrc.h"
#include "kelm.h"

struct FrameLoans;

class SourceState {
 public:
  explicit SourceState(GstElement *element);
  /* A bare record, as the frame wrapping functions take it. */
  explicit SourceState(GstKELMSrcPrivate *priv) : priv_(priv) {}

  /* Coded caps chosen and held back until the first key frame's record. */
  bool caps_due() const;
  /* Those caps (borrowed), or NULL. */
  GstCaps *pending_caps() const;
  /* The configuration record of the stream (borrowed), or NULL. */
  GstBuffer *codec_data() const;
  /* The picture size the stream delivers. */
  gint width() const;
  gint height() const;
  /* H.264 / H.265 frames go out length-prefixed (avc, hvc1). */
  bool length_prefixed_avc() const;
  bool length_prefixed_hvc1() const;
  /* kelm_stream_get_info of the stream (borrowed), or NULL. */
  KelmMap *stream_info() const;
  /* The descriptor the streaming thread polls, -1 for none. */
  int poll_fd() const;

  /* The running stream (borrowed), or NULL. */
  KelmStream *stream() const;
  /* Takes the running stream away from the element (the caller's now), and
   * puts one back (still the caller's; NULL to clear it). */
  KelmStream *take_stream();
  void put_stream(KelmStream *stream);
  /* The library format of the running stream, KELM_FORMAT_*. */
  void set_format(gint format);
  /* The loans of the stream's buffers (the caller's; NULL to clear them). */
  void set_loans(FrameLoans *loans);
  /* Back to what a start leaves: no record, no level, stream tags due. */
  void forget_record();

 private:
  GstKELMSrcPrivate *priv_;
};
