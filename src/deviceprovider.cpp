/* Device provider of the camera: one Video/Source device per channel.
 *
 * The library has no list of channels, so a probe asks for channels 1 to
 * GST_KELM_DEVICE_MAX_CHANNEL and keeps those that answer.  A device's caps
 * are what kelmsrc gives on that channel with its default properties: every
 * structure of the element's pad template whose format the channel has,
 * once per resolution the channel lists for that format (turned when the
 * format's default stream profile rotates by a quarter turn), with frame
 * rates up to the channel's.  Nothing is probed at plug-in load: the camera
 * is asked only when an application starts the provider or probes it.
 */
#include "deviceprovider.h"

#include <string.h>

#include <memory>
#include <utility>

#include "platform/kelm.h"

GST_DEBUG_CATEGORY_STATIC(gst_kelm_device_provider_debug);
#define GST_CAT_DEFAULT gst_kelm_device_provider_debug

struct _GstKelmDevice {
  GstDevice parent;
  guint channel;
};

struct _GstKelmDeviceProvider {
  GstDeviceProvider parent;
};

G_DEFINE_TYPE(GstKelmDevice, gst_kelm_device, GST_TYPE_DEVICE)
G_DEFINE_TYPE(GstKelmDeviceProvider, gst_kelm_device_provider, GST_TYPE_DEVICE_PROVIDER)

namespace {

constexpr const char *ELEMENT_FACTORY = "kelmsrc";

/* ---- Device ------------------------------------------------------------- */

GstElement *device_create_element(GstDevice *device, const gchar *name) {
  GstElement *element = gst_element_factory_make(ELEMENT_FACTORY, name);
  if (element) g_object_set(element, "channel", GST_KELM_DEVICE(device)->channel, nullptr);
  return element;
}

gboolean device_reconfigure_element(GstDevice *device, GstElement *element) {
  GstElementFactory *factory = gst_element_get_factory(element);
  if (!factory || g_strcmp0(GST_OBJECT_NAME(factory), ELEMENT_FACTORY) != 0) return FALSE;
  g_object_set(element, "channel", GST_KELM_DEVICE(device)->channel, nullptr);
  return TRUE;
}

/* ---- Caps of a channel -------------------------------------------------- */

/* Caps structure name of the pad template to the library's format. */
struct TemplateFormat {
  const char *caps_name;
  KelmFormat format;
};

constexpr TemplateFormat template_formats[] = {
    {"image/jpeg", KELM_FORMAT_JPEG},   {"video/x-h264", KELM_FORMAT_H264},
    {"video/x-h265", KELM_FORMAT_H265}, {"video/x-av1", KELM_FORMAT_AV1},
    {"video/x-raw", KELM_FORMAT_YUV},
};

const TemplateFormat *find_template_format(const gchar *caps_name) {
  for (const TemplateFormat &entry : template_formats)
    if (strcmp(entry.caps_name, caps_name) == 0) return &entry;
  return nullptr;
}

/* A resolution set of the library: a count, then (width, height) pairs. */
struct GFreeDeleter {
  void operator()(guint32 *set) const { g_free(set); }
};
using ResolutionSet = std::unique_ptr<guint32[], GFreeDeleter>;

/* Every resolution the channel lists for a format, in its order, as the
 * element looks one up with an empty resolution text; empty when the
 * channel does not have the format. */
ResolutionSet channel_resolutions(KelmChannel *channel, KelmFormat format) {
  g_autoptr(KelmMap) filter = kelm_map_new();
  kelm_map_set_uint32(filter, "format", guint32(format));
  kelm_map_set_string(filter, "default_video", "PAL");
  kelm_map_set_string(filter, "select", "legacy");
  kelm_map_set_string(filter, "legacy", "");
  g_autoptr(GError) error = nullptr;
  ResolutionSet set(kelm_channel_get_resolutions(channel, filter, &error));
  if (!set) {
    GST_DEBUG("format %d: no resolutions: %s", format, error->message);
    return nullptr;
  }
  if (set[0] == 0) return nullptr;
  return set;
}

/* The default stream profile turns the picture by a quarter turn: the
 * element's output is then the listed size with width and height traded. */
bool profile_turns(KelmChannel *channel, KelmFormat format) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(KelmMap) profile =
      kelm_channel_get_stream_profile(channel, "default", guint32(format), &error);
  if (!profile) return false;
  const guint32 rotation = kelm_map_get_uint32(profile, "rotation", 0);
  return rotation == 90 || rotation == 270;
}

GstCaps *channel_caps(KelmChannel *channel, gdouble max_framerate) {
  g_autoptr(GstElementFactory) factory = gst_element_factory_find(ELEMENT_FACTORY);
  if (!factory) return nullptr;
  g_autoptr(GstCaps) template_caps = nullptr;
  for (const GList *l = gst_element_factory_get_static_pad_templates(factory); l; l = l->next) {
    auto *templ = static_cast<GstStaticPadTemplate *>(l->data);
    if (templ->direction == GST_PAD_SRC) template_caps = gst_static_pad_template_get_caps(templ);
  }
  if (!template_caps) return nullptr;

  GstCaps *caps = gst_caps_new_empty();
  gint rate_n = 0, rate_d = 1;
  if (max_framerate > 0) gst_util_double_to_fraction(max_framerate, &rate_n, &rate_d);

  /* One lookup per format, shared by the template structures of that
   * format (raw NV12 and GRAY8). */
  struct Lookup {
    ResolutionSet set;
    bool done = false;
    bool turned = false;
  } lookups[G_N_ELEMENTS(template_formats)];

  for (guint i = 0; i < gst_caps_get_size(template_caps); i++) {
    const GstStructure *templ = gst_caps_get_structure(template_caps, i);
    const TemplateFormat *entry = find_template_format(gst_structure_get_name(templ));
    if (!entry) continue;
    Lookup &lookup = lookups[entry - template_formats];
    if (!lookup.done) {
      lookup.set = channel_resolutions(channel, entry->format);
      lookup.turned = lookup.set && profile_turns(channel, entry->format);
      lookup.done = true;
    }
    if (!lookup.set) continue;
    for (guint32 r = 0; r < lookup.set[0]; r++) {
      const guint32 listed_width = lookup.set[1 + 2 * r];
      const guint32 listed_height = lookup.set[2 + 2 * r];
      /* No caps can hold a size outside [1, G_MAXINT]. */
      if (listed_width == 0 || listed_height == 0 || listed_width > guint32(G_MAXINT) ||
          listed_height > guint32(G_MAXINT))
        continue;
      gint width = gint(listed_width), height = gint(listed_height);
      if (lookup.turned) std::swap(width, height);
      GstStructure *s = gst_structure_copy(templ);
      gst_structure_set(s, "width", G_TYPE_INT, width, "height", G_TYPE_INT, height, nullptr);
      if (rate_n >= rate_d)
        gst_structure_set(s, "framerate", GST_TYPE_FRACTION_RANGE, 1, 1, rate_n, rate_d, nullptr);
      else if (rate_n > 0) /* below one frame a second: that rate only */
        gst_structure_set(s, "framerate", GST_TYPE_FRACTION, rate_n, rate_d, nullptr);
      caps = gst_caps_merge_structure(caps, s);
    }
  }
  return caps;
}

/* ---- Probe -------------------------------------------------------------- */

GstDevice *probe_channel(guint number) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(KelmChannel) channel = kelm_channel_get(number, &error);
  if (!channel) {
    if (!g_error_matches(error, KELM_ERROR, KELM_ERROR_NOT_FOUND))
      GST_WARNING("channel %u: %s", number, error->message);
    return nullptr;
  }
  g_autoptr(KelmMap) info = kelm_channel_get_info(channel, &error);
  if (!info) {
    GST_WARNING("channel %u: no description: %s", number, error->message);
    return nullptr;
  }
  const gchar *type = kelm_map_get_string(info, "type", "input", nullptr);
  if (!type) type = "input";
  const gdouble max_framerate = kelm_map_get_double(info, "framerate", 0.0);

  g_autoptr(GstCaps) caps = channel_caps(channel, max_framerate);
  if (!caps || gst_caps_is_empty(caps)) {
    GST_DEBUG("channel %u gives no format the element knows", number);
    return nullptr;
  }

  g_autoptr(GstStructure) props =
      gst_structure_new("kelm-proplist", "device.api", G_TYPE_STRING, "kelm", "kelm.channel",
                        G_TYPE_UINT, number, "kelm.channel-type", G_TYPE_STRING, type, nullptr);
  if (kelm_map_contains(info, "input"))
    gst_structure_set(props, "kelm.input", G_TYPE_UINT, kelm_map_get_uint32(info, "input", 0),
                      nullptr);
  if (max_framerate > 0)
    gst_structure_set(props, "kelm.max-framerate", G_TYPE_DOUBLE, max_framerate, nullptr);

  g_autofree gchar *display_name = g_strdup_printf("KELM channel %u (%s)", number, type);
  auto *device = GST_KELM_DEVICE(g_object_new(GST_TYPE_KELM_DEVICE, "display-name", display_name,
                                              "device-class", "Video/Source", "caps", caps,
                                              "properties", props, nullptr));
  device->channel = number;
  GST_DEBUG("channel %u: %u caps structures", number, gst_caps_get_size(caps));
  return GST_DEVICE(device);
}

GList *provider_probe(GstDeviceProvider *) {
  GList *devices = nullptr;
  /* Floating, as the provider's callers expect. */
  for (guint number = 1; number <= GST_KELM_DEVICE_MAX_CHANNEL; number++)
    if (GstDevice *device = probe_channel(number)) devices = g_list_append(devices, device);
  return devices;
}

} /* namespace */

static void gst_kelm_device_class_init(GstKelmDeviceClass *klass) {
  GstDeviceClass *device_class = GST_DEVICE_CLASS(klass);
  device_class->create_element = device_create_element;
  device_class->reconfigure_element = device_reconfigure_element;
}

static void gst_kelm_device_init(GstKelmDevice *) {}

static void gst_kelm_device_provider_class_init(GstKelmDeviceProviderClass *klass) {
  GstDeviceProviderClass *provider_class = GST_DEVICE_PROVIDER_CLASS(klass);
  provider_class->probe = provider_probe;
  gst_device_provider_class_set_static_metadata(
      provider_class, "KELM Device Provider", "Source/Video",
      "Lists the camera's video channels and the caps kelmsrc gives on each",
      "Camera Platform Team <camera-platform@example.com>");
  GST_DEBUG_CATEGORY_INIT(gst_kelm_device_provider_debug, "kelmdeviceprovider", 0,
                          "KELM device provider");
}

static void gst_kelm_device_provider_init(GstKelmDeviceProvider *) {}
