/* Plug-in "kelm": registers the element factory kelmsrc and the device
 * provider kelmdeviceprovider.
 *
 * GST_PLUGIN_DEFINE emits the plug-in's only exported symbols,
 * gst_plugin_kelm_get_desc (for loading from the plug-in path) and
 * gst_plugin_kelm_register (static registration).  PACKAGE_VERSION is the
 * project's version, given by the build. */
#include <gst/gst.h>

#include "deviceprovider.h"
#include "gstkelmsrc.h"

/* The descriptor's "source" field. */
#define PACKAGE "gst-plugins-kelm"

static gboolean plugin_init(GstPlugin *plugin) {
  return gst_element_register(plugin, "kelmsrc", GST_RANK_NONE, GST_TYPE_KELM_SRC) &&
         gst_device_provider_register(plugin, "kelmdeviceprovider", GST_RANK_PRIMARY,
                                      GST_TYPE_KELM_DEVICE_PROVIDER);
}

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, kelm, "KELM source element", plugin_init,
                  PACKAGE_VERSION, "Proprietary", "PELLMAR",
                  "https://camera-platform.example.com/gst-plugins-kelm")
