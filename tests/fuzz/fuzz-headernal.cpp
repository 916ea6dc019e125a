/* Fuzz target of the header NAL iterator.  Byte 0 picks the codec (even:
 * H.264), the rest is the region.  Units must tile the region from its start,
 * each a 4-byte start code and at least one byte. */
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz-common.h"
#include "headernal.h"

/* Nothing to warm up beyond GStreamer itself. */
std::vector<std::vector<uint8_t>> fuzz_warm_up_inputs() { return {}; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const gint codec = data[0] & 1;
  /* An exact-size copy, so that any read past the region is caught. */
  const std::vector<guint8> region(data + 1, data + size);
  const guint8 *bytes = region.empty() ? NULL : region.data();

  HeaderNalIterator it;
  header_nal_iterator_init(&it, bytes, guint32(region.size()), codec);
  HeaderNal nal;
  guint32 next = 0;
  HeaderNalResult result;
  while ((result = header_nal_iterator_next(&it, &nal)) == HEADER_NAL_OK) {
    FUZZ_CHECK(nal.offset == next);
    FUZZ_CHECK(nal.size > 4 && nal.size <= region.size() - nal.offset);
    FUZZ_CHECK(std::memcmp(bytes + nal.offset, "\0\0\0\1", 4) == 0);
    const guint8 header = bytes[nal.offset + 4];
    FUZZ_CHECK(nal.type == (codec == 0 ? header & 0x1F : (header >> 1) & 0x3F));
    FUZZ_CHECK(nal.data == bytes && nal.codec == codec);
    next += nal.size;
  }
  FUZZ_CHECK(result == HEADER_NAL_END || result == HEADER_NAL_ERROR);
  if (result == HEADER_NAL_END) FUZZ_CHECK(next == region.size());
  return 0;
}
