/* Header NAL unit iterator: splits the header of an H.264/H.265 frame at its
 * 4-byte start codes.  The region comes straight from the camera, so every
 * read is bounded by the region's size. */
#include "headernal.h"

#include <cstring>

namespace {

constexpr guint8 kStartCode[] = {0x00, 0x00, 0x00, 0x01};
constexpr guint32 kStartCodeSize = sizeof(kStartCode);

/* TRUE when a whole 4-byte start code lies at offset in data[0, size). */
bool start_code_at(const guint8 *data, guint32 size, guint32 offset) {
  return offset <= size && size - offset >= kStartCodeSize &&
         std::memcmp(data + offset, kStartCode, kStartCodeSize) == 0;
}

/* Offset of the first 4-byte start code at from or later, or size if none. */
guint32 find_start_code(const guint8 *data, guint32 size, guint32 from) {
  if (size < kStartCodeSize) return size;
  for (guint32 i = from; i <= size - kStartCodeSize; ++i) {
    /* Skip ahead quickly: a start code needs 01 at i + 3. */
    if (data[i + 3] > 1) {
      i += 3;
      continue;
    }
    if (start_code_at(data, size, i)) return i;
  }
  return size;
}

/* H.264 keeps the type in the low 5 bits of its 1-byte header; H.265 in bits
 * 1 to 6 of the first of its 2 header bytes. */
guint8 nal_type(guint8 header, gint codec) {
  return codec == 0 ? header & 0x1F : (header >> 1) & 0x3F;
}

} /* namespace */

void header_nal_iterator_init(HeaderNalIterator *iterator, const guint8 *data, guint32 size,
                              gint codec) {
  g_return_if_fail(iterator != NULL);

  iterator->data = data;
  iterator->size = size;
  iterator->codec = codec;
  iterator->position = 0;
}

HeaderNalResult header_nal_iterator_next(HeaderNalIterator *iterator, HeaderNal *out) {
  g_return_val_if_fail(iterator != NULL, HEADER_NAL_ERROR);
  g_return_val_if_fail(out != NULL, HEADER_NAL_ERROR);
  g_return_val_if_fail(iterator->data != NULL || iterator->size == 0, HEADER_NAL_ERROR);

  const guint8 *data = iterator->data;
  const guint32 size = iterator->size;
  const guint32 position = iterator->position;

  if (position == size) return HEADER_NAL_END;
  if (!start_code_at(data, size, position)) return HEADER_NAL_ERROR;

  const guint32 end = find_start_code(data, size, position + kStartCodeSize);
  const guint32 unit_size = end - position;
  if (unit_size <= kStartCodeSize) return HEADER_NAL_ERROR;

  out->type = nal_type(data[position + kStartCodeSize], iterator->codec);
  out->data = data;
  out->offset = position;
  out->size = unit_size;
  out->codec = iterator->codec;
  iterator->position = end;
  return HEADER_NAL_OK;
}
