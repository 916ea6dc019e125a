/* Faults of the simulated camera for an example program under test, which
 * cannot reach the camera's control API itself: preloaded into it
 * (LD_PRELOAD), this library reads KELM_TEST_CAMERA_FAULT, waits until the
 * program's streams started (the program may try its settings on a first
 * one: KELM_TEST_CAMERA_STREAMS streams, default 1) and then the given
 * seconds, and then
 *   "hang-up:SECONDS"  hangs up the descriptor of channel 1's streams, as a
 *                      camera whose stream died;
 *   "stall:SECONDS"    lets channel 1 give no buffer for about two seconds
 *                      (its next 40 takes answer "no buffer"), as a camera
 *                      that stops giving frames and comes back. */
#include <glib.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "kelm-sim.h"

namespace {

void wait_for_streams(guint count) {
  for (;;) {
    KelmSimCounters counters;
    kelm_sim_get_counters(&counters);
    if (counters.started_streams >= count) return;
    g_usleep(10000);
  }
}

__attribute__((constructor)) void schedule_fault() {
  const char *spec = g_getenv("KELM_TEST_CAMERA_FAULT");
  if (!spec) return;
  const char *colon = strchr(spec, ':');
  if (!colon) return;
  const std::string kind(spec, colon - spec);
  const double delay = g_ascii_strtod(colon + 1, nullptr);
  const char *streams_text = g_getenv("KELM_TEST_CAMERA_STREAMS");
  const guint streams = streams_text ? guint(atoi(streams_text)) : 1;
  std::thread([kind, delay, streams] {
    wait_for_streams(streams);
    g_usleep(gulong(delay * G_USEC_PER_SEC));
    if (kind == "hang-up")
      kelm_sim_break_descriptor(1, KELM_SIM_DESCRIPTOR_HANG_UP);
    else if (kind == "stall")
      kelm_sim_fail_call("kelm_stream_get_buffer", 0, 40, KELM_ERROR_NO_BUFFER, "no buffer");
  }).detach();
}

} /* namespace */
