/* Test entry point: GStreamer initialised once, kelmsrc registered from the
 * static build of the plug-in (no registry scan needed to find it). */
#include <gst/gst.h>
#include <gtest/gtest.h>

extern "C" void gst_plugin_kelm_register(void);

int main(int argc, char **argv) {
  gst_init(&argc, &argv);
  gst_plugin_kelm_register();
  ::testing::InitGoogleTest(&argc, argv);
  int result = RUN_ALL_TESTS();
  gst_deinit();
  return result;
}
