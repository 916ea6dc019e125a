/* Element errors and warnings: every one the element posts goes through
 * kelm_src_post_message, with the site of the routine that reports it. */
#include <cstdarg>

#include "gstkelmsrc-private.h"

void kelm_src_post_message(GstKELMSrc *self, KelmSite site, GstMessageType level, GQuark domain,
                           gint code, gint kelm_code, const gchar *debug, const gchar *format,
                           ...) {
  gchar *text = nullptr; /* GStreamer puts the code's own text in its place */
  if (format) {
    va_list args;
    va_start(args, format);
    text = g_strdup_vprintf(format, args);
    va_end(args);
  }
  GST_WARNING_OBJECT(self, "%s: %s", site.function, text ? text : debug ? debug : "");

  GstStructure *details =
      kelm_code == KELM_NO_DETAILS
          ? nullptr
          : gst_make_element_message_details("kelm-error-code", G_TYPE_INT, kelm_code, NULL);
  /* Takes text, debug and details. */
  gst_element_message_full_with_details(GST_ELEMENT(self), level, domain, code, text,
                                        g_strdup(debug), site.file, site.function, site.line,
                                        details);
}
