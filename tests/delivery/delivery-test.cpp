/*
 * Builds the byte strings that delivery tests feed in and reads back the bytes that come out.
 * Units are framed by sc or lp and joined by cat; key_frame turns them into a scripted frame whose
 * header size is computed from the same bytes. On the output side, memories_of keeps memory
 * boundaries visible while buffer_bytes flattens them.
 */
#include "delivery-test.h"

#include <cstring>

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes sc(const Bytes &unit) { return cat({{0x00, 0x00, 0x00, 0x01}, unit}); }

Bytes lp(const Bytes &unit) {
  const gsize n = unit.size();
  // Each cast keeps the low eight bits of its shift: a unit of 300 bytes gets the prefix 00 00 01
  // 2c.
  return cat({{guint8(n >> 24), guint8(n >> 16), guint8(n >> 8), guint8(n)}, unit});
}

Bytes memory_bytes(GstMemory *memory) {
  GstMapInfo map;
  // A failed mapping looks the same as an empty memory.
  if (!gst_memory_map(memory, &map, GST_MAP_READ)) return {};
  Bytes out(map.data, map.data + map.size);
  gst_memory_unmap(memory, &map);
  return out;
}

Bytes buffer_bytes(GstBuffer *buffer) {
  Bytes out;
  for (const auto &m : memories_of(buffer)) out.insert(out.end(), m.begin(), m.end());
  return out;
}

// One entry per memory, in order, even for one that is empty or cannot be mapped, so indices match
// the buffer's. The peeked memories are borrowed and not released.
std::vector<Bytes> memories_of(GstBuffer *buffer) {
  std::vector<Bytes> out;
  for (guint i = 0; i < gst_buffer_n_memory(buffer); i++)
    out.push_back(memory_bytes(gst_buffer_peek_memory(buffer, i)));
  return out;
}

std::string hex(const Bytes &bytes) {
  std::string out;
  // Room for two digits, the space and the terminator; the result keeps a trailing space.
  char tmp[4];
  for (guint8 b : bytes) {
    g_snprintf(tmp, sizeof tmp, "%02x ", b);
    out += tmp;
  }
  return out;
}

Bytes h264_sps(guint8 level) {
  return {0x67, 0x42, 0xC0, level, 0xDA, 0x01, 0x40, 0x16, 0xE8, 0x06, 0xD0};
}
Bytes h264_pps() { return {0x68, 0xCE, 0x3C, 0x80}; }
Bytes h264_sei(guint8 payload_type) { return {0x06, payload_type, 0x02, 0xAA, 0xBB, 0x80}; }
Bytes h264_idr_slice() { return {0x65, 0x88, 0x84, 0x21, 0xA0, 0x5F, 0x3E, 0x11}; }
Bytes h264_p_slice() { return {0x41, 0x9A, 0x24, 0x6C, 0x43, 0xFF}; }

Bytes h265_vps(guint8 level) {
  return {0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF, 0x01, 0x60,  0x90, 0x10,
          0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, level, 0xAC, 0x09};
}
Bytes h265_sps() {
  return {0x42, 0x01, 0x01, 0x01, 0x60, 0x90, 0xA0, 0x03, 0xC0, 0x80, 0x10, 0xE5};
}
Bytes h265_pps() { return {0x44, 0x01, 0xC1, 0x72}; }
Bytes h265_sei(guint8 second_byte, guint8 payload_type) {
  return {0x4E, second_byte, payload_type, 0x02, 0xAA, 0xBB, 0x80};
}
Bytes h265_idr_slice() { return {0x26, 0x01, 0xAF, 0x09, 0x40, 0xF3, 0x17}; }
Bytes h265_p_slice() { return {0x02, 0x01, 0xD0, 0x22, 0x19, 0x7E}; }

// Header units and slice form a single chunk. The slice's own start code lies outside header_size:
// for the default H.264 frame that is (4 + 11) + (4 + 4) = 23 of 35 bytes, and a six-byte SEI adds
// 10 to both.
static ScriptedFrame key_frame(guint32 type, Bytes header, const std::vector<Bytes> &extra_header,
                               const Bytes &slice) {
  for (const auto &u : extra_header) header = cat({header, sc(u)});
  ScriptedFrame f({cat({header, sc(slice)})}, type);
  f.header_size = gint32(header.size());
  return f;
}

ScriptedFrame h264_key_frame(std::vector<Bytes> extra_header, Bytes slice, guint8 level) {
  return key_frame(KELM_FRAME_TYPE_H264_IDR, cat({sc(h264_sps(level)), sc(h264_pps())}),
                   extra_header, slice);
}

ScriptedFrame h265_key_frame(std::vector<Bytes> extra_header, guint8 level) {
  return key_frame(KELM_FRAME_TYPE_H265_IDR,
                   cat({sc(h265_vps(level)), sc(h265_sps()), sc(h265_pps())}), extra_header,
                   h265_idr_slice());
}

std::string scripted_scenario(const std::string &extra_channel_members) {
  // Extra members come without a leading comma, which is added here only when there are some. The
  // text is pasted in unchecked, so it may also close this channel's object and open another.
  return std::string(R"({"channels": [{"number": 1, "source": "scripted")") +
         (extra_channel_members.empty() ? "" : ", " + extra_channel_members) + "}]}";
}

void load_scenario(const std::string &json) {
  GError *error = nullptr;
  // The JSON is printed with the error, since it is usually assembled at run time.
  ASSERT_TRUE(kelm_sim_load_scenario(json.c_str(), &error)) << (error ? error->message : "") << "\n"
                                                            << json;
}
