/* Fuzz target of codec_data_parse_av1: the input is the start of a temporal
 * unit.  A record is the marker byte, three field bytes and a copy of the
 * sequence header OBU; a failure sets an error and leaves the caps alone. */
#include <cstdint>
#include <cstring>
#include <vector>

#include "codecdata.h"
#include "fuzz-common.h"

/* A sequence header (profile 0, level 4.0) and a frame OBU in its place. */
std::vector<std::vector<uint8_t>> fuzz_warm_up_inputs() {
  return {{0x12, 0x00, 0x0A, 0x0A, 0x00, 0x00, 0x00, 0x42, 0xAF, 0xFF, 0x9B, 0x5F, 0x30, 0x08},
          {0x12, 0x00, 0x32, 0x04, 0x10, 0x00, 0x18, 0x40}};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0; /* below that only the argument check answers */
  const std::vector<guint8> input(data, data + size);

  GstCaps *caps = gst_caps_new_empty_simple("video/x-av1");
  GError *error = NULL;
  GstBuffer *record = codec_data_parse_av1(input.data(), input.size(), caps, &error);
  const GstStructure *s = gst_caps_get_structure(caps, 0);
  if (record) {
    FUZZ_CHECK(error == NULL);
    GstMapInfo map;
    FUZZ_CHECK(gst_buffer_map(record, &map, GST_MAP_READ));
    FUZZ_CHECK(map.size > 4 && map.size - 4 <= input.size() - 2);
    FUZZ_CHECK(map.data[0] == 0x81);
    FUZZ_CHECK((map.data[3] & 0xE0) == 0);
    FUZZ_CHECK(std::memcmp(map.data + 4, input.data() + 2, map.size - 4) == 0);
    const guint profile = map.data[1] >> 5;
    const gint fields = gst_structure_n_fields(s);
    FUZZ_CHECK(fields == 0 || fields == 4);
    FUZZ_CHECK(fields == 0 || profile <= 2);
    gst_buffer_unmap(record, &map);
    gst_buffer_unref(record);
  } else {
    FUZZ_CHECK(error != NULL && error->domain == CODEC_DATA_ERROR && error->code == 0);
    FUZZ_CHECK(gst_structure_n_fields(s) == 0);
    g_error_free(error);
  }
  gst_caps_unref(caps);
  return 0;
}
