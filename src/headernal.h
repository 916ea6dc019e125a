/* Walks the header of an H.264/H.265 frame (the parameter sets and other
 * NAL units before the first slice), unit by unit, split at 4-byte start
 * codes. */
#ifndef HEADERNAL_H
#define HEADERNAL_H

#include <glib.h>

G_BEGIN_DECLS

typedef struct {
  const guint8 *data; /* first byte of the region */
  guint32 size;       /* bytes in the region */
  gint codec;         /* 0 reads H.264 NAL headers, anything else H.265 */
  guint32 position;   /* offset of the next unread byte */
} HeaderNalIterator;

typedef struct {
  guint8 type;        /* NAL unit type */
  const guint8 *data; /* the iterator's data */
  guint32 offset;     /* offset of the unit's start code from data */
  guint32 size;       /* bytes of the unit, its 4-byte start code included */
  gint codec;
} HeaderNal;

typedef enum {
  HEADER_NAL_OK = 0,    /* a unit was written */
  HEADER_NAL_END = 1,   /* region exhausted */
  HEADER_NAL_ERROR = 2, /* malformed region */
} HeaderNalResult;

void header_nal_iterator_init(HeaderNalIterator *iterator, const guint8 *data, guint32 size,
                              gint codec);
HeaderNalResult header_nal_iterator_next(HeaderNalIterator *iterator, HeaderNal *out);

G_END_DECLS

#endif /* HEADERNAL_H */
