/* Helpers of the element tests: what the simulated camera recorded, frames
 * for its scripted channels, and bounded waits (the harness is
 * common/source-harness.h). */
#pragma once

#include <gst/check/gstharness.h>
#include <gst/base/gstbasesrc.h>
#include <gst/gst.h>

#include <functional>
#include <string>
#include <vector>

#include "source-harness.h"
#include "test-common.h"

/* Caps for the harness's sink side (more in test-common.h). */
constexpr const char *kJpegOpen = "image/jpeg";

/* Resets the camera and loads channels 1 and 3, which deliver only the
 * frames a test queues: after negotiation the streaming thread just waits,
 * and the element stays as negotiated. */
class ElementTest : public SimTest {
 protected:
  void SetUp() override;
};

/* Queues one JPEG frame for the scripted source of a channel. */
void queue_jpeg_frame(guint channel = 1);

/* Runs `work` on a thread of its own and waits up to bound_ms for it.  A
 * deadlock cannot be cleaned up: the test binary then fails and exits at
 * once instead of hanging. */
void run_bounded(const char *what, std::function<void()> work, int bound_ms = kBoundMs);

/* A live TIME-format GstBaseSrc subclass with kelmsrc's pad template that
 * overrides nothing: the base class's answers to compare with. */
GType plain_src_get_type();
