/* kelmsrc: live video source of the camera's stream library. */
#ifndef GST_KELM_SRC_H
#define GST_KELM_SRC_H

#include <gst/base/gstbasesrc.h>
#include <gst/gst.h>

/* Declares the element's GObject type with C linkage and keeps its state behind an opaque pointer,
   so code including it depends only on GStreamer. */
G_BEGIN_DECLS

#define GST_TYPE_KELM_SRC (gst_kelm_src_get_type())
#define GST_KELM_SRC(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), GST_TYPE_KELM_SRC, GstKELMSrc))
#define GST_KELM_SRC_CAST(obj) ((GstKELMSrc *)(obj))
#define GST_IS_KELM_SRC(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), GST_TYPE_KELM_SRC))

typedef struct _GstKELMSrc GstKELMSrc;
typedef struct _GstKELMSrcClass GstKELMSrcClass;
typedef struct _GstKELMSrcPrivate GstKELMSrcPrivate;

/* The parent must stay the first member, because GObject casts between both types use the same
   address. */
struct _GstKELMSrc {
  GstBaseSrc parent;
  GstKELMSrcPrivate *priv;
};

struct _GstKELMSrcClass {
  GstBaseSrcClass parent_class;
};

GType gst_kelm_src_get_type(void);

G_END_DECLS

#endif /* GST_KELM_SRC_H */
