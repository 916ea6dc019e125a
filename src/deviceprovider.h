/* Device provider "kelmdeviceprovider": the camera's video channels as
 * Video/Source devices whose elements are kelmsrc on that channel. */
#ifndef GST_KELM_DEVICE_PROVIDER_H
#define GST_KELM_DEVICE_PROVIDER_H

#include <gst/gst.h>

G_BEGIN_DECLS

#define GST_TYPE_KELM_DEVICE_PROVIDER (gst_kelm_device_provider_get_type())
G_DECLARE_FINAL_TYPE(GstKelmDeviceProvider, gst_kelm_device_provider, GST, KELM_DEVICE_PROVIDER,
                     GstDeviceProvider)

#define GST_TYPE_KELM_DEVICE (gst_kelm_device_get_type())
G_DECLARE_FINAL_TYPE(GstKelmDevice, gst_kelm_device, GST, KELM_DEVICE, GstDevice)

/* Channel numbers the provider asks the library about: the library has no
 * call that lists its channels. */
#define GST_KELM_DEVICE_MAX_CHANNEL 64

G_END_DECLS

#endif /* GST_KELM_DEVICE_PROVIDER_H */
