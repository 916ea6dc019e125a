/* Helpers of the negotiation tests: how they use the harness
 * (common/source-harness.h), and checks of the maps the camera received and
 * of the errors posted. */
#pragma once

#include <gst/base/gstbasesrc.h>

#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "gstkelmsrc-private.h"
#include "source-harness.h"
#include "test-common.h"

/* Resets the camera and loads a scenario whose channel 1 replays one
 * rendered key frame at the channel's rate: the first negotiation of a
 * coded format takes a real key frame, and the streaming thread then mostly
 * waits. */
class NegotiationTest : public SimTest {
 protected:
  void SetUp() override;
  /* Loads channel 1 with the given extra JSON members, e.g.
   * "\"framerate\": 25.0". */
  void load_channel(const char *members);
};

/* The harness as these tests use it: buffers go back to the camera at once,
 * and, since channel 1 gives key frames by itself, play() waits for the caps
 * on the pad. */
constexpr HarnessOptions kNegotiating = {true, true};

/* Size and rate of fixed caps. */
struct CapsGeometry {
  gint width = 0, height = 0, fps_n = 0, fps_d = 0;
};
/* Each field missing fails the test (non-fatal) and reads 0; the rate is
 * read only `with_rate`. */
CapsGeometry geometry_of(const GstCaps *caps, bool with_rate = true);

/* True when the error's debug text names the reporting routine. */
bool reported_by(const PostedError &e, const char *function);

/* Checks one posted error, posted by `function`.  A library failure
 * (kelm_error_code >= 0) has the debug text "KELM Error" and the details
 * field "kelm-error-code"; an own check (-1) has neither. */
void expect_error(const PostedError &e, GQuark domain, gint code, const char *text,
                  gint kelm_error_code, const char *function);

/* Live streams of the camera, once at most `at_most` are alive (bounded). */
bool live_streams_reach(guint at_most);
guint live_streams();
