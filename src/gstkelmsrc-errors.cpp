/* Element errors: one routine posts every error message of the element
 * that carries a "kelm-error-code" detail or a library message. */
#include <cstdarg>

#include "gstkelmsrc-private.h"

void post_kelm_error(GstKELMSrc *self, GQuark domain, gint code, const gchar *debug, gint kelm_code,
                     const gchar *file, const gchar *function, gint line, const gchar *format,
                     ...) {
  va_list args;
  va_start(args, format);
  gchar *text = g_strdup_vprintf(format, args);
  va_end(args);

  GST_WARNING_OBJECT(self, "%s: %s", function, text);
  gchar *debug_copy = g_strdup(debug);
  if (kelm_code == KELM_NO_DETAILS) {
    gst_element_message_full(GST_ELEMENT(self), GST_MESSAGE_ERROR, domain, code, text, debug_copy,
                             file, function, line);
  } else {
    GstStructure *details =
        gst_make_element_message_details("kelm-error-code", G_TYPE_INT, kelm_code, NULL);
    gst_element_message_full_with_details(GST_ELEMENT(self), GST_MESSAGE_ERROR, domain, code, text,
                                          debug_copy, file, function, line, details);
  }
}
