// TEMPORARY: weak stand-ins for the event handling that is still being
// written, so that the negotiation tests link.  Remove once
// gstkelmsrc-events.cpp defines them.
#include "gstkelmsrc-private.h"

__attribute__((weak)) gboolean gst_kelm_src_event(GstBaseSrc *element, GstEvent *event) {
  return parent_class->event(element, event);
}

__attribute__((weak)) gboolean gst_kelm_src_force_key_frame(GstKELMSrc *) { return FALSE; }
