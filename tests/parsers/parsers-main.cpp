/* Entry point of the parser tests: GStreamer initialised once (buffers need
 * its allocators, the cross-checks its elements). */
#include <gst/gst.h>
#include <gtest/gtest.h>

#include "asan-options.h"

int main(int argc, char **argv) {
  gst_init(&argc, &argv);
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  gst_deinit();
  return result;
}
