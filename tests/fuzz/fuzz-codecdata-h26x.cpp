/* Fuzz target of codec_data_parse_h26x and remove_emulation_prevention_bytes.
 * Byte 0 picks the codec (even: H.264), the rest is the key frame.  A record
 * must describe itself consistently and hold only units of the input. */
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "codecdata.h"
#include "fuzz-common.h"

namespace {

// A cursor over the mapped record that owns nothing. read() takes n bytes as one big-endian
// number, so 0x01 0x02 gives 258, and aborts instead of running past the end. Code that moves p
// itself must lower left by the same amount.
struct Reader {
  const guint8 *p;
  gsize left;
  guint read(gsize n) {
    FUZZ_CHECK(n <= left);
    guint v = 0;
    for (gsize i = 0; i < n; ++i) v = (v << 8) | p[i];
    p += n;
    left -= n;
    return v;
  }
};

/* `count` units of `type`, each a 16-bit length and bytes found in input. */
void check_units(Reader &r, guint count, guint type, bool is_h264,
                 const std::vector<guint8> &input) {
  FUZZ_CHECK(count >= 1 && count <= 8);
  for (guint i = 0; i < count; ++i) {
    const gsize length = r.read(2);
    // Checked before the header byte is touched: a zero length or one beyond the record would make
    // r.p[0] or the search read foreign bytes.
    FUZZ_CHECK(length >= 1 && length <= r.left);
    const guint8 header = r.p[0];
    // H.264 keeps the type in the low five bits (0x67 gives 7), H.265 in the six bits above the
    // lowest (0x40 gives 32).
    FUZZ_CHECK(guint(is_h264 ? header & 0x1F : (header >> 1) & 0x3F) == type);
    FUZZ_CHECK(std::search(input.begin(), input.end(), r.p, r.p + length) != input.end());
    r.p += length;
    r.left -= length;
  }
}

void check_record(GstBuffer *record, bool is_h264, const std::vector<guint8> &input,
                  guint32 offset) {
  /* The first slice's start code lies inside the input. */
  FUZZ_CHECK(gsize(offset) + 4 <= input.size());
  FUZZ_CHECK(std::memcmp(input.data() + offset + 1, "\0\0\1", 3) == 0);

  GstMapInfo map;
  FUZZ_CHECK(gst_buffer_map(record, &map, GST_MAP_READ));
  Reader r{map.data, map.size};
  FUZZ_CHECK(r.read(1) == 1);
  if (is_h264) {
    const guint profile_idc = r.read(1);
    r.read(2);
    FUZZ_CHECK(r.read(1) == 0xFF);
    const guint sps = r.read(1);
    FUZZ_CHECK((sps & 0xE0) == 0xE0);
    check_units(r, sps & 0x1F, 7, true, input);
    // The count is read as an argument, so the shared reader already stands on the first unit's
    // length when the call begins.
    check_units(r, r.read(1), 8, true, input);
    /* High profiles: chroma format, bit depths, no SPS extensions. */
    if (profile_idc == 100 || profile_idc == 110 || profile_idc == 122 || profile_idc == 144) {
      FUZZ_CHECK((r.read(1) & 0xFC) == 0xFC);
      FUZZ_CHECK((r.read(1) & 0xF8) == 0xF8);
      FUZZ_CHECK((r.read(1) & 0xF8) == 0xF8);
      FUZZ_CHECK(r.read(1) == 0);
    }
  } else {
    r.read(12);
    const guint8 fixed[] = {0xF0, 0x00, 0xFC};
    for (guint8 b : fixed) FUZZ_CHECK(r.read(1) == b);
    FUZZ_CHECK((r.read(1) & 0xFC) == 0xFC); /* chromaFormat */
    FUZZ_CHECK((r.read(1) & 0xF8) == 0xF8); /* bitDepthLumaMinus8 */
    FUZZ_CHECK((r.read(1) & 0xF8) == 0xF8); /* bitDepthChromaMinus8 */
    FUZZ_CHECK(r.read(2) == 0);             /* avgFrameRate */
    const guint temporal = r.read(1);
    // The top two bits must be clear, the low two set and bits 3 to 5 at least 1; bit 2 is free.
    // 0x0F passes: masked it gives 3, shifted 1.
    FUZZ_CHECK((temporal & 0xC3) == 0x03 && (temporal >> 3 & 7) >= 1);
    FUZZ_CHECK(r.read(1) == 3);
    for (guint type = 32; type <= 34; ++type) {
      FUZZ_CHECK(r.read(1) == type); /* array_completeness 0 */
      check_units(r, r.read(2), type, false, input);
    }
  }
  // Leftover bytes fail too, so an H.264 record of any other profile must end right after its type
  // 8 units.
  FUZZ_CHECK(r.left == 0);
  gst_buffer_unmap(record, &map);
}

} /* namespace */

/* An H.264 and an H.265 header with a slice. */
std::vector<std::vector<uint8_t>> fuzz_warm_up_inputs() {
  return {
      {0x00, 0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1F, 0, 0, 0, 1, 0x68, 0xEB, 0, 0, 0, 1, 0x65, 0x88},
      {0x01, 0,    0,    0,    1,    0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF, 0x01, 0x60, 0x00,
       0x00, 0x00, 0x90, 0x00, 0x00, 0x00, 0x00, 0x00, 0x5D, 0,    0,    0,    1,    0x42,
       0x01, 0,    0,    0,    1,    0x44, 0x01, 0,    0,    0,    1,    0x26, 0x01}};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const bool is_h264 = (data[0] & 1) == 0;
  // Without the selector byte, so offset counts from input, not from data; the size check leaves
  // at least one byte here.
  const std::vector<guint8> input(data + 1, data + size);

  // Non-zero start values prove that a failed parse really writes both zeros.
  guint32 offset = 1, level = 1;
  GstBuffer *record = codec_data_parse_h26x(input.data(), input.size(), is_h264, &offset, &level);
  if (record) {
    check_record(record, is_h264, input, offset);
    gst_buffer_unref(record);
  } else {
    FUZZ_CHECK(offset == 0 && level == 0);
  }

  // The removal works in place, so input stays intact for the comparison.
  std::vector<guint8> copy = input;
  const gint length = remove_emulation_prevention_bytes(copy.data(), gint(copy.size()));
  FUZZ_CHECK(length >= 0 && gsize(length) <= input.size());
  // The length may shrink only by as many bytes as 0x03 values vanished: 00 00 03 01 becoming 00
  // 00 01 gives 1 - 0 == 4 - 3.
  FUZZ_CHECK(std::count(input.begin(), input.end(), 0x03) -
                 std::count(copy.begin(), copy.begin() + length, 0x03) ==
             gint(input.size()) - length);
  return 0;
}
