/* Frame-to-buffer conversion through a running kelmsrc fed with scripted
 * frames: memory layout, JPEG descriptor marks, H.264/H.265 header handling
 * and length prefixes, codec data caps, delta flags, and every failure's
 * message with the library buffer given back exactly once. */
#include <ostream>
#include <sys/mman.h>
#include <unistd.h>

#include "av1-fixtures.h"
#include "delivery-test.h"

#include <gst/base/gstbasesrc.h>
#include <gst/video/video.h>
#include <algorithm>
#include <cstring>

namespace {

// Base of the conversion suites. The scenario is loaded after the base class has reset the
// simulated camera; frames a test queues without naming a channel then go to channel 1.
class ConversionTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    load_scenario(scripted_scenario());
  }
};

// Byte i is seed + 7 * i modulo 256, so pattern(3, 1) is 01 08 0F. The sequence repeats after 256
// bytes, and different seeds tell chunks apart that are otherwise built alike.
Bytes pattern(gsize size, guint8 seed) {
  Bytes out(size);
  for (gsize i = 0; i < size; i++) out[i] = guint8(seed + i * 7);
  return out;
}

// The default header_size of -1 suits JPEG, raw and AV1 frames. H.264 and H.265 frames need 0 or
// more: a negative size there is the "Unknown size of H26* header" failure, so the rows below pass
// 0 for a frame without a header part.
ScriptedFrame frame_of(guint32 type, std::vector<Bytes> chunks, gint32 header_size = -1) {
  ScriptedFrame f(std::move(chunks), type);
  f.header_size = header_size;
  return f;
}

ScriptedFrame av1_key() {
  return frame_of(KELM_FRAME_TYPE_AV1_KEY,
                  {Bytes(kAomProfile0_8bit, kAomProfile0_8bit + sizeof kAomProfile0_8bit)});
}

// The length field of avc and hvc1 as 4 bytes, most significant first: 24 gives 00 00 00 18. It is
// needed where a unit runs over several chunks, since lp() counts one unit's own bytes alone.
Bytes be32(guint32 v) { return {guint8(v >> 24), guint8(v >> 16), guint8(v >> 8), guint8(v)}; }

/* ---- Successful conversions ---------------------------------------------- */

/* A memory as gst_memory_get_sizes tells it: where its bytes start in what
 * it wraps, and the size of that (a part of a chunk wraps the whole chunk). */
struct Sizes {
  gsize offset, maxsize;
};

// One row of the conversion table. The outer length of memories decides how many buffers the test
// pulls, and delta needs an entry for each of them because it is indexed without a bounds check.
// sizes may be shorter or empty.
struct OutputCase {
  const char *name;
  const char *caps;
  std::vector<ScriptedFrame> frames;
  std::vector<std::vector<Bytes>> memories; /* per output buffer */
  std::vector<bool> delta;                  /* per output buffer */
  /* Per output buffer, the sizes of its first memories; every later one (and
   * every one of a buffer not listed) is a whole chunk or a copy: offset 0,
   * maximum size its size. */
  std::vector<std::vector<Sizes>> sizes = {};
};

/* gtest names the row instead of dumping its bytes. */
void PrintTo(const OutputCase &c, std::ostream *os) { *os << c.name; }

const Bytes kSlice = h264_idr_slice();
// Chunks of 5 and 3 bytes without a start code. After a coded chunk they continue its last unit,
// so in avc they add to that unit's length and get no prefix of their own.
const Bytes kPart2 = {0x11, 0x22, 0x33, 0x44, 0x55};
const Bytes kPart3 = {0x66, 0x77, 0x88};

/* The memories a coded frame's first chunk gives: each header unit, in
 * header order and as the camera wrote it (start code included), where it
 * lies in the chunk, then
 * the rest of the chunk from header_size; each over the whole chunk. */
std::vector<Sizes> first_chunk_parts(const ScriptedFrame &f, std::vector<Bytes> units) {
  const Bytes &chunk = f.chunks[0];
  std::vector<Sizes> out;
  auto from = chunk.begin(); /* the units in header order */
  for (const Bytes &unit : units) {
    // Searching on from the end of the previous match lets identical units find successive places;
    // the twelve-SEI row repeats the same two units and would otherwise get the same offsets over
    // and over. Units the element drops are simply stepped over.
    const auto at = std::search(from, chunk.end(), unit.begin(), unit.end());
    // A unit that is not in the chunk is a mistake in the table, not in the element, so it aborts
    // the program.
    g_assert(at != chunk.end());
    out.push_back({gsize(at - chunk.begin()), chunk.size()});
    from = at + unit.size();
  }
  // The slice part starts where the header ends. For a plain H.264 key frame with SPS and PPS
  // listed, the offsets are 0, 15 and 23: a start code of 4 plus 11 bytes of SPS, then 4 plus 4
  // bytes of PPS.
  out.push_back({gsize(f.header_size), chunk.size()});
  return out;
}

// Builds the table of frames that must convert. Byte-stream output keeps start codes and parameter
// sets; avc and hvc1 output leaves the parameter sets to the caps and has a length written over
// each 4-byte start code. The memory boundaries are part of what is expected, not just the joined
// bytes.
std::vector<OutputCase> output_cases() {
  // SEI units with payload type 5 or 6 are expected in the output, those with type 4 are expected
  // to be dropped.
  const Bytes sei5 = h264_sei(5), sei4 = h264_sei(4), sei6 = h264_sei(6);
  const Bytes hsei5 = h265_sei(0x01, 5), hsei6 = h265_sei(0x01, 6);
  const Bytes p_slice = h264_p_slice();
  /* Byte-stream key frames bring their parameter sets in band. */
  const Bytes sps = sc(h264_sps()), pps = sc(h264_pps());
  const Bytes vps265 = sc(h265_vps(93)), sps265 = sc(h265_sps()), pps265 = sc(h265_pps());
  const ScriptedFrame key = h264_key_frame(), sei_key = h264_key_frame({sei5, sei4, sei6});
  const ScriptedFrame h265_key = h265_key_frame();
  // The middle SEI differs from the first in its second header byte alone, 0x02 instead of 0x01,
  // and is left out of the expected output although its payload type is 5.
  const ScriptedFrame h265_sei_key = h265_key_frame({hsei5, h265_sei(0x02, 5), hsei6});
  const ScriptedFrame hvc1_sei_key =
      h265_key_frame({hsei5, h265_sei(0x02, 5), h265_sei(0x01, 4), hsei6});
  /* A later key frame: the first one must hold a slice for the record. */
  ScriptedFrame header_fills = h264_key_frame({sei5});
  header_fills.type = KELM_FRAME_TYPE_H264_I;
  // Splits the frame so that the first chunk holds the header and nothing else, with the slice in
  // a chunk of its own. The list copies both parts before the old chunks are replaced, so reading
  // chunks[0] here still sees the full frame. The element must then give an empty memory between
  // the SEI and the slice.
  header_fills.chunks = {Bytes(header_fills.chunks[0].begin(),
                               header_fills.chunks[0].begin() + header_fills.header_size),
                         sc(kSlice)};
  ScriptedFrame three_chunks = h264_key_frame();
  three_chunks.chunks.push_back(kPart2);
  three_chunks.chunks.push_back(kPart3);
  ScriptedFrame two_units = h264_key_frame();
  two_units.chunks.push_back(sc(p_slice));
  ScriptedFrame tiny_chunk = h264_key_frame();
  // Read together, these two chunks contain 00 00 00 01 across their boundary. That must not count
  // as a start code: both belong to the unit begun in the first chunk, whose length grows by 3 +
  // 3.
  tiny_chunk.chunks.push_back({0x00, 0x00, 0x00});
  tiny_chunk.chunks.push_back({0x01, 0x41, 0x9A});
  const Bytes three_byte = {0x00, 0x00, 0x01, 0x67, 0x42, 0xC0, 0x1F, 0xDA, 0x00, 0x00, 0x01,
                            0x68, 0xCE, 0x3C, 0x80, 0x00, 0x00, 0x01, 0x65, 0x88, 0x84};
  auto delta_h264 = [](guint32 type, Bytes chunk) { return frame_of(type, {std::move(chunk)}, 0); };
  /* More parts than a GstBuffer holds as memories: the first 15 stay
   * wrapped, the rest is one copied memory whose lengths are final. */
  ScriptedFrame many_units = h264_key_frame();
  // The parts come to 20: the first slice, 14 P slices, another slice and its 4 continuation
  // chunks. A buffer holds 16 memories, so the first 15 parts stay separate and the last 5 are
  // joined.
  std::vector<Bytes> many_units_out = {lp(kSlice)};
  for (int i = 0; i < 14; i++) {
    many_units.chunks.push_back(sc(p_slice));
    many_units_out.push_back(lp(p_slice));
  }
  many_units.chunks.push_back(sc(kSlice));
  // The joined tail starts with the length of its whole unit, the slice plus 4 * 5 = 20 bytes. A
  // prefix copied before the continuation chunks were counted would be too small and fail here.
  Bytes many_units_tail = cat({be32(kSlice.size() + 4 * kPart2.size()), kSlice});
  for (int i = 0; i < 4; i++) {
    many_units.chunks.push_back(kPart2);
    many_units_tail = cat({many_units_tail, kPart2});
  }
  many_units_out.push_back(many_units_tail);
  std::vector<Bytes> many_jpeg_chunks, many_jpeg_out;
  // Seventeen chunks are one more than fits. Memories 0 to 14 hold 50 bytes each, and the
  // sixteenth holds the 100 bytes of chunks 15 and 16.
  for (guint8 i = 0; i < 17; i++) many_jpeg_chunks.push_back(pattern(50, i));
  many_jpeg_out.assign(many_jpeg_chunks.begin(), many_jpeg_chunks.begin() + 15);
  many_jpeg_out.push_back(cat({many_jpeg_chunks[15], many_jpeg_chunks[16]}));
  /* Headers of many kept units, each a memory of its own: 12 SEI units kept
   * (with dropped ones between); in byte-stream 2 parameter sets and 18 SEI
   * units, more than a buffer holds, so the last of them and the slice are
   * the copied tail. */
  std::vector<Bytes> twelve_kept, twelve_kept_header, twelve_kept_out;
  // Kept and dropped units alternate, so no two kept ones are adjacent and each has to be a memory
  // of its own. Twelve of them plus the slice make 13 memories, still below the limit of 16.
  for (int i = 0; i < 12; i++) {
    const Bytes sei = h264_sei(i % 2 ? 6 : 5);
    twelve_kept_header.push_back(sei);
    twelve_kept_header.push_back(sei4);
    twelve_kept.push_back(sc(sei));
    twelve_kept_out.push_back(lp(sei));
  }
  twelve_kept_out.push_back(lp(kSlice));
  const ScriptedFrame twelve_kept_key = h264_key_frame(twelve_kept_header);
  // Here the header alone overflows the buffer: 2 parameter sets, 18 SEI units and the slice are
  // 21 parts. Both parameter sets and the first 13 SEI units fill memories 0 to 14.
  std::vector<Bytes> eighteen_sei_header, many_kept_out = {sps, pps}, many_kept_parts = {sps, pps};
  for (int i = 0; i < 18; i++) eighteen_sei_header.push_back(h264_sei(i % 2 ? 6 : 5));
  for (int i = 0; i < 13; i++) {
    many_kept_out.push_back(sc(eighteen_sei_header[i]));
    many_kept_parts.push_back(sc(eighteen_sei_header[i]));
  }
  Bytes many_kept_tail;
  // The remaining 5 SEI units and the slice share the sixteenth memory.
  for (int i = 13; i < 18; i++) many_kept_tail = cat({many_kept_tail, sc(eighteen_sei_header[i])});
  many_kept_out.push_back(cat({many_kept_tail, sc(kSlice)}));
  const ScriptedFrame many_kept_key = h264_key_frame(eighteen_sei_header);
  std::vector<Sizes> many_kept_sizes = first_chunk_parts(many_kept_key, many_kept_parts);
  // This leaves 15 entries for 16 memories. The last memory is a copy outside the camera's pool,
  // and the test checks its offset without consulting this list.
  many_kept_sizes.pop_back(); /* the rest after the header went into the tail */
  const Bytes av1_key_bytes(kAomProfile0_8bit, kAomProfile0_8bit + sizeof kAomProfile0_8bit);
  const Bytes av1_delta = {0x12, 0x00, 0x32, 0x05, 0x10, 0x20, 0x30, 0x40, 0x50};

  return {
      {"h264_bytestream_keeps_sei_5_and_6",
       kH264ByteStreamCaps,
       {sei_key},
       {{sps, pps, sc(sei5), sc(sei6), sc(kSlice)}},
       {false},
       {first_chunk_parts(sei_key, {sps, pps, sc(sei5), sc(sei6)})}},
      {"h264_avc_writes_lengths_over_start_codes",
       kH264AvcCaps,
       {sei_key},
       {{lp(sei5), lp(sei6), lp(kSlice)}},
       {false},
       {first_chunk_parts(sei_key, {sc(sei5), sc(sei6)})}},
      {"h264_avc_unit_over_three_chunks",
       kH264AvcCaps,
       {three_chunks},
       {{cat({be32(kSlice.size() + kPart2.size() + kPart3.size()), kSlice}), kPart2, kPart3}},
       {false},
       {first_chunk_parts(three_chunks, {})}},
      {"h264_avc_second_unit_in_chunk_2",
       kH264AvcCaps,
       {two_units},
       {{lp(kSlice), lp(p_slice)}},
       {false},
       {first_chunk_parts(two_units, {})}},
      {"h264_avc_chunk_of_three_bytes_continues_the_unit",
       kH264AvcCaps,
       {tiny_chunk},
       {{cat({be32(kSlice.size() + 3 + 3), kSlice}), {0x00, 0x00, 0x00}, {0x01, 0x41, 0x9A}}},
       {false},
       {first_chunk_parts(tiny_chunk, {})}},
      /* The empty rest of the first chunk: offset and maximum size alike. */
      {"h264_avc_header_ends_at_chunk_end",
       kH264AvcCaps,
       {key, header_fills},
       {{lp(kSlice)}, {lp(sei5), {}, lp(kSlice)}},
       {false, false},
       {first_chunk_parts(key, {}), first_chunk_parts(header_fills, {sc(sei5)})}},
      {"h264_bytestream_three_byte_start_codes_header_0",
       kH264ByteStreamCaps,
       {frame_of(KELM_FRAME_TYPE_H264_IDR, {three_byte}, 0)},
       {{three_byte}},
       {false}},
      {"h264_avc_header_0_on_a_later_frame",
       kH264AvcCaps,
       {key, delta_h264(KELM_FRAME_TYPE_H264_P, sc(p_slice))},
       {{lp(kSlice)}, {lp(p_slice)}},
       {false, true},
       {first_chunk_parts(key, {})}},
      {"h264_bytestream_first_chunk_shorter_than_a_start_code",
       kH264ByteStreamCaps,
       {key, frame_of(KELM_FRAME_TYPE_H264_P, {{0x00, 0x00}, sc(p_slice)}, 0)},
       {{sps, pps, sc(kSlice)}, {{0x00, 0x00}, sc(p_slice)}},
       {false, true},
       {first_chunk_parts(key, {sps, pps})}},
      {"h264_frame_types_and_delta_flags",
       kH264ByteStreamCaps,
       {key, delta_h264(KELM_FRAME_TYPE_H264_I, sc(kSlice)),
        delta_h264(KELM_FRAME_TYPE_H264_P, sc(p_slice)),
        delta_h264(KELM_FRAME_TYPE_H264_B, sc(p_slice))},
       {{sps, pps, sc(kSlice)}, {sc(kSlice)}, {sc(p_slice)}, {sc(p_slice)}},
       {false, false, true, true},
       {first_chunk_parts(key, {sps, pps})}},
      {"h265_hvc1_keeps_prefix_sei_of_layer_0",
       kH265Hvc1Caps,
       {hvc1_sei_key},
       {{lp(hsei5), lp(hsei6), lp(h265_idr_slice())}},
       {false},
       {first_chunk_parts(hvc1_sei_key, {sc(hsei5), sc(hsei6)})}},
      {"h265_bytestream_keeps_prefix_sei_of_layer_0",
       kH265ByteStreamCaps,
       {h265_sei_key},
       {{vps265, sps265, pps265, sc(hsei5), sc(hsei6), sc(h265_idr_slice())}},
       {false},
       {first_chunk_parts(h265_sei_key, {vps265, sps265, pps265, sc(hsei5), sc(hsei6)})}},
      {"h265_frame_types_and_delta_flags",
       kH265ByteStreamCaps,
       {h265_key, frame_of(KELM_FRAME_TYPE_H265_I, {sc(h265_idr_slice())}, 0),
        frame_of(KELM_FRAME_TYPE_H265_P, {sc(h265_p_slice())}, 0),
        frame_of(KELM_FRAME_TYPE_H265_B, {sc(h265_p_slice())}, 0)},
       {{vps265, sps265, pps265, sc(h265_idr_slice())},
        {sc(h265_idr_slice())},
        {sc(h265_p_slice())},
        {sc(h265_p_slice())}},
       {false, false, true, true},
       {first_chunk_parts(h265_key, {vps265, sps265, pps265})}},
      {"av1_frame_types_and_delta_flags",
       kAv1Caps,
       {av1_key(), frame_of(KELM_FRAME_TYPE_AV1_INTER, {av1_delta}),
        frame_of(KELM_FRAME_TYPE_AV1_SWITCH, {av1_delta, kPart2})},
       {{av1_key_bytes}, {av1_delta}, {av1_delta, kPart2}},
       {false, true, true}},
      {"raw_three_chunks_in_order",
       kNv12Caps,
       {frame_of(KELM_FRAME_TYPE_YUV, {pattern(4096, 1), pattern(100, 2), pattern(2048, 3)})},
       {{pattern(4096, 1), pattern(100, 2), pattern(2048, 3)}},
       {false}},
      {"h264_avc_frame_of_more_units_than_memories",
       kH264AvcCaps,
       {many_units},
       {many_units_out},
       {false},
       {first_chunk_parts(many_units, {})}},
      {"h264_avc_header_of_twelve_kept_units",
       kH264AvcCaps,
       {twelve_kept_key},
       {twelve_kept_out},
       {false},
       {first_chunk_parts(twelve_kept_key, twelve_kept)}},
      {"h264_bytestream_header_of_more_kept_units_than_memories",
       kH264ByteStreamCaps,
       {many_kept_key},
       {many_kept_out},
       {false},
       {many_kept_sizes}},
      {"jpeg_frame_of_more_chunks_than_memories",
       kJpegCaps,
       {frame_of(KELM_FRAME_TYPE_JPEG, many_jpeg_chunks)},
       {many_jpeg_out},
       {false}},
      {"jpeg_chunks_in_order",
       kJpegCaps,
       {frame_of(KELM_FRAME_TYPE_JPEG, {pattern(1000, 4), pattern(24, 5)})},
       {{pattern(1000, 4), pattern(24, 5)}},
       {false}},
  };
}

class OutputTest : public ConversionTest, public ::testing::WithParamInterface<OutputCase> {};

TEST_P(OutputTest, MemoriesSizesFlagsAndCodecDataCaps) {
  const OutputCase &c = GetParam();
  // All frames are queued before the start, so the streaming thread finds them ready and delivers
  // them in table order.
  for (const auto &f : c.frames) queue_frame(f);
  SourceHarness src(c.caps);
  src.start();
  for (gsize i = 0; i < c.memories.size(); i++) {
    GstBuffer *buffer = src.pull();
    ASSERT_NE(buffer, nullptr) << "buffer " << i;
    const auto got = memories_of(buffer);
    ASSERT_EQ(got.size(), c.memories[i].size()) << "buffer " << i;
    for (gsize m = 0; m < got.size(); m++)
      EXPECT_EQ(hex(got[m]), hex(c.memories[i][m])) << "buffer " << i << " memory " << m;
    EXPECT_EQ(GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT), c.delta[i])
        << "buffer " << i;
    // A buffer beyond the end of sizes gets an empty list, which makes the check below expect
    // whole chunks throughout.
    const std::vector<Sizes> listed = i < c.sizes.size() ? c.sizes[i] : std::vector<Sizes>{};
    const guint n = gst_buffer_n_memory(buffer);
    for (guint m = 0; m < n; m++) {
      GstMemory *memory = gst_buffer_peek_memory(buffer, m);
      EXPECT_TRUE(GST_MEMORY_IS_READONLY(memory));
      gsize offset = 0, maxsize = 0;
      const gsize size = gst_memory_get_sizes(memory, &offset, &maxsize);
      GstMapInfo map;
      ASSERT_TRUE(gst_memory_map(memory, &map, GST_MAP_READ));
      // Mapping yields the address of the memory's own part, so taking the offset away gives the
      // start of the wrapped chunk. A PPS at offset 15 maps to chunk byte 15, and 15 less is an
      // address the simulator can look up. The pointer serves as an address from here on and is
      // not read through after the unmap.
      const guint8 *first = map.data - offset;
      gst_memory_unmap(memory, &map);
      /* Zero copy: every memory wraps camera memory, but for the copied
       * tail of a frame of more parts than a buffer holds. */
      guint stream = 0, index = 0;
      // Zero is tested first because such a memory has no address worth looking up. The empty rest
      // of a chunk that ends with its header has size 0 but the chunk's full maxsize, so it still
      // goes through the lookup and must be the camera's.
      if (maxsize == 0 || !kelm_sim_find_pool_buffer(first, &stream, &index, nullptr)) {
        // A copy is accepted in one place: as the last memory of a buffer that holds the maximum
        // number. A copied memory anywhere else means zero copy was lost.
        EXPECT_TRUE(m + 1 == n && n == gst_buffer_get_max_memory())
            << "buffer " << i << " memory " << m << " is not the camera's";
        EXPECT_EQ(offset, 0u);
        continue;
      }
      // Memories past the listed ones must cover their chunk entirely, offset 0 and maxsize equal
      // to size.
      const Sizes want = m < listed.size() ? listed[m] : Sizes{0, size};
      EXPECT_EQ(offset, want.offset) << "buffer " << i << " memory " << m;
      EXPECT_EQ(maxsize, want.maxsize) << "buffer " << i << " memory " << m;
      /* Over its whole extent, the bytes before and after its part too. */
      guint last_stream = 0, last_index = 0;
      // Looks up the final byte of the extent. Both ends must lie in the same stream and pool
      // buffer, otherwise the memory claims bytes that are not its own.
      EXPECT_TRUE(
          kelm_sim_find_pool_buffer(first + maxsize - 1, &last_stream, &last_index, nullptr));
      EXPECT_EQ(last_stream, stream);
      EXPECT_EQ(last_index, index);
    }
    gst_buffer_unref(buffer);
  }
  EXPECT_TRUE(src.element_errors().empty());

  /* avc, hvc1 and AV1 announce codec_data in new caps once, before the
   * first buffer; byte-stream (parameter sets in band) and the others never. */
  const auto log = src.flow_log();
  const bool record = !g_str_has_prefix(c.caps, "image/") &&
                      !g_str_has_prefix(c.caps, "video/x-raw") && !strstr(c.caps, "byte-stream");
  const auto first_buffer = std::find(log.begin(), log.end(), "buffer");
  const auto codec_caps = std::find(log.begin(), log.end(), "caps+codec_data");
  // Counting rather than searching also catches a second announcement, which would make downstream
  // renegotiate for nothing.
  EXPECT_EQ(std::count(log.begin(), log.end(), "caps+codec_data"), record ? 1 : 0);
  if (record) {
    EXPECT_LT(codec_caps - log.begin(), first_buffer - log.begin());
  }
  // The counts are compared after the teardown, so that buffers released late by the stopping
  // element are included.
  src.teardown();
  EXPECT_EQ(counters().given_back, c.frames.size());
}

// gtest accepts letters, digits and underscores in these names and requires them to be unique, so
// a new row's name has to keep to that.
INSTANTIATE_TEST_SUITE_P(Formats, OutputTest, ::testing::ValuesIn(output_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

/* The caps carrying codec_data keep the negotiated fields and hold the
 * record of the first key frame. */
struct CodecDataCase {
  const char *name;
  const char *caps;
  ScriptedFrame key;
  // The leading bytes of the record; whatever follows them is not compared.
  Bytes record_start;
  const char *profile; /* caps field, or NULL */
  const char *level;   /* caps field, or NULL */
};

/* gtest names the row instead of dumping its bytes. */
void PrintTo(const CodecDataCase &c, std::ostream *os) { *os << c.name; }

class CodecDataTest : public ConversionTest, public ::testing::WithParamInterface<CodecDataCase> {};

TEST_P(CodecDataTest, CapsEventCarriesRecord) {
  const CodecDataCase &c = GetParam();
  queue_frame(c.key);
  SourceHarness src(c.caps);
  src.start();
  // Pulling a buffer doubles as the wait for the caps: they precede the first buffer, so they are
  // among the events taken below.
  GstBuffer *buffer = src.pull();
  ASSERT_NE(buffer, nullptr);
  gst_buffer_unref(buffer);

  GstCaps *with_record = nullptr;
  for (GstEvent *e : src.take_events()) {
    if (GST_EVENT_TYPE(e) == GST_EVENT_CAPS) {
      GstCaps *caps;
      gst_event_parse_caps(e, &caps);
      // The caps belong to the event, which is released at the end of this iteration.
      // gst_caps_replace takes a reference of its own, and if several caps carried a record the
      // last would be kept.
      if (gst_structure_has_field(gst_caps_get_structure(caps, 0), "codec_data"))
        gst_caps_replace(&with_record, caps);
    }
    gst_event_unref(e);
  }
  ASSERT_NE(with_record, nullptr);
  const GstStructure *s = gst_caps_get_structure(with_record, 0);
  GstCaps *negotiated = gst_caps_from_string(c.caps);
  EXPECT_TRUE(
      gst_structure_has_name(s, gst_structure_get_name(gst_caps_get_structure(negotiated, 0))));
  gst_caps_unref(negotiated);
  gint width = 0;
  EXPECT_TRUE(gst_structure_get_int(s, "width", &width));
  EXPECT_EQ(width, 640);
  // Borrowed from the caps, hence no unref; it has to be read before with_record is released at
  // the end. The field exists, since caps without it were passed over above.
  GstBuffer *record = gst_value_get_buffer(gst_structure_get_value(s, "codec_data"));
  const Bytes bytes = buffer_bytes(record);
  ASSERT_GE(bytes.size(), c.record_start.size());
  EXPECT_EQ(hex(Bytes(bytes.begin(), bytes.begin() + c.record_start.size())), hex(c.record_start));
  if (c.profile) {
    EXPECT_STREQ(gst_structure_get_string(s, "profile"), c.profile);
  }
  if (c.level) {
    EXPECT_STREQ(gst_structure_get_string(s, "level"), c.level);
  }
  gst_caps_unref(with_record);
}

// In the avcC row the two bytes 00 0B before the SPS are its length, 11, and 00 04 that of the
// PPS; level byte 31 shows up in the caps as "3.1". The AV1 row expects the sequence header right
// after four record bytes, taken from byte 2 of the key frame on. A null level is not checked.
INSTANTIATE_TEST_SUITE_P(
    Formats, CodecDataTest,
    ::testing::Values(CodecDataCase{"h264_avcC", kH264AvcCaps, h264_key_frame({h264_sei(5)}),
                                    cat({{0x01, 0x42, 0xC0, 31, 0xFF, 0xE1, 0x00, 11},
                                         h264_sps(31),
                                         {0x01, 0x00, 0x04},
                                         h264_pps()}),
                                    "constrained-baseline", "3.1"},
                      CodecDataCase{"h265_hvcC",
                                    kH265Hvc1Caps,
                                    h265_key_frame(),
                                    {0x01, 0x01, 0x60, 0x90, 0x10, 0x10, 0x20},
                                    "main",
                                    "3.1"},
                      CodecDataCase{"av1_av1C", kAv1Caps, av1_key(),
                                    cat({{0x81, 0x00, 0x0C, 0x00},
                                         Bytes(kAomProfile0_8bit + 2,
                                               kAomProfile0_8bit + 2 + kAomSequenceHeaderSize)}),
                                    "main", nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

/* ---- Parameter sets that change on a running stream ----------------------- */

/* What left the source pad, in order: buffers, and what caps and tag
 * events told. */
struct Announcement {
  enum Kind { kBuffer, kCaps, kTag } kind;
  std::string value;       /* caps "level", the tag's maximum bit rate */
  bool codec_data = false; /* caps only */
};

// Records what passes the element's source pad, in order. The probe writes on the streaming thread
// while the test reads from its own, so both go through the mutex. Create it before the start, or
// the first caps and tags are missed, and let it go before the harness, as declaring it after the
// harness does.
class AnnouncementLog {
 public:
  explicit AnnouncementLog(GstElement *element) : pad_(gst_element_get_static_pad(element, "src")) {
    g_mutex_init(&lock_);
    // Added last, because the callback may run at once and needs the mutex ready.
    id_ = gst_pad_add_probe(pad_, GST_PAD_PROBE_TYPE_DATA_DOWNSTREAM, probe, this, nullptr);
  }
  ~AnnouncementLog() {
    gst_pad_remove_probe(pad_, id_);
    gst_object_unref(pad_);
    g_mutex_clear(&lock_);
  }
  /* What came before buffer n (0-based), after buffer n - 1. */
  std::vector<Announcement> before_buffer(int n) {
    // Announcements collect until a buffer passes, which clears them unless it is buffer n. With
    // the log caps, tag, buffer, buffer, caps, tag, buffer, n = 1 gives an empty list and n = 2
    // the second caps and tag. If fewer than n + 1 buffers passed, the result is what followed the
    // last one.
    g_mutex_lock(&lock_);
    std::vector<Announcement> out;
    int buffers = 0;
    for (const auto &a : log_) {
      if (a.kind == Announcement::kBuffer) {
        if (buffers++ == n) break;
        out.clear();
      } else {
        out.push_back(a);
      }
    }
    g_mutex_unlock(&lock_);
    return out;
  }

 private:
  static GstPadProbeReturn probe(GstPad *, GstPadProbeInfo *info, gpointer data) {
    auto *self = static_cast<AnnouncementLog *>(data);
    // Starts as a buffer entry and is overwritten for events, so whatever is not a downstream
    // event counts as one buffer, a buffer list included.
    Announcement a{Announcement::kBuffer, ""};
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
      GstEvent *e = GST_PAD_PROBE_INFO_EVENT(info);
      if (GST_EVENT_TYPE(e) == GST_EVENT_CAPS) {
        GstCaps *caps;
        gst_event_parse_caps(e, &caps);
        const GstStructure *s = gst_caps_get_structure(caps, 0);
        const gchar *level = gst_structure_get_string(s, "level");
        a = {Announcement::kCaps, level ? level : "",
             gst_structure_has_field(s, "codec_data") != FALSE};
      } else if (GST_EVENT_TYPE(e) == GST_EVENT_TAG) {
        GstTagList *list;
        gst_event_parse_tag(e, &list);
        guint max = 0;
        // Tag events without a maximum bit rate are left out of the log.
        if (!gst_tag_list_get_uint(list, GST_TAG_MAXIMUM_BITRATE, &max)) return GST_PAD_PROBE_OK;
        a = {Announcement::kTag, std::to_string(max)};
      } else {
        // Stream-start, segment and other events are ignored too; otherwise the list before a
        // buffer could not be expected to be empty.
        return GST_PAD_PROBE_OK;
      }
    }
    g_mutex_lock(&self->lock_);
    self->log_.push_back(a);
    g_mutex_unlock(&self->lock_);
    // The probe watches without interfering: data and events travel on unchanged.
    return GST_PAD_PROBE_OK;
  }
  GstPad *pad_;
  gulong id_;
  GMutex lock_;
  std::vector<Announcement> log_;
};

/* The last announcement of that kind, or NULL. */
const Announcement *last_of(const std::vector<Announcement> &log, Announcement::Kind kind) {
  // The result points into the caller's vector, so that vector must outlive it. The test therefore
  // keeps each list in a local variable instead of passing a temporary.
  const Announcement *found = nullptr;
  for (const auto &a : log)
    if (a.kind == kind) found = &a;
  return found;
}

struct ChangeCase {
  const char *name;
  const char *caps;
  // True where the parameter sets travel in the caps record, false where they stay in the frames.
  bool record_in_caps;
};
void PrintTo(const ChangeCase &c, std::ostream *os) { *os << c.name; }

class ParameterSetChangeTest : public ConversionTest,
                               public ::testing::WithParamInterface<ChangeCase> {};

/* A key frame with other parameter sets (level 3.1 -> 4.0) brings new caps
 * with its record and new stream tags before it; a key frame with the same
 * ones brings neither. */
TEST_P(ParameterSetChangeTest, NewCapsAndTagsBeforeTheFrame) {
  const ChangeCase &c = GetParam();
  // Levels 31, 31 and 40: the second frame shows that a repeat is silent, the third that a change
  // is announced.
  queue_frame(h264_key_frame({}, h264_idr_slice(), 31));
  queue_frame(h264_key_frame({}, h264_idr_slice(), 31));
  queue_frame(h264_key_frame({}, h264_idr_slice(), 40));
  SourceHarness src(c.caps);
  // The probe has to be in place before the start to see the first caps.
  AnnouncementLog log(src.element());
  src.start();
  for (int i = 0; i < 3; ++i) {
    GstBuffer *buffer = src.pull();
    ASSERT_NE(buffer, nullptr) << "buffer " << i;
    if (i == 2) {
      /* Byte-stream brings the new SPS in band, avc in the record only. */
      const Bytes bytes = buffer_bytes(buffer);
      const Bytes new_sps = h264_sps(40);
      // The two sides differ by format: the search must succeed for byte-stream, where
      // record_in_caps is false, and must fail for avc, where the SPS goes out in the new caps
      // alone.
      EXPECT_EQ(
          std::search(bytes.begin(), bytes.end(), new_sps.begin(), new_sps.end()) != bytes.end(),
          !c.record_in_caps);
    }
    gst_buffer_unref(buffer);
  }
  // Read after the third pull, when all three buffers have passed the probe.
  const auto first = log.before_buffer(0), second = log.before_buffer(1),
             third = log.before_buffer(2);
  const Announcement *caps = last_of(first, Announcement::kCaps);
  ASSERT_NE(caps, nullptr);
  EXPECT_EQ(caps->value, "3.1");
  EXPECT_EQ(caps->codec_data, c.record_in_caps);
  ASSERT_NE(last_of(first, Announcement::kTag), nullptr);
  // The tag is in bits per second and follows the level: 14 Mbit/s at 3.1, and 20 Mbit/s once the
  // third frame raises it to 4.
  EXPECT_EQ(last_of(first, Announcement::kTag)->value, "14000000");
  EXPECT_TRUE(second.empty()) << "same parameter sets, nothing new";
  caps = last_of(third, Announcement::kCaps);
  ASSERT_NE(caps, nullptr);
  EXPECT_EQ(caps->value, "4");
  EXPECT_EQ(caps->codec_data, c.record_in_caps);
  ASSERT_NE(last_of(third, Announcement::kTag), nullptr);
  EXPECT_EQ(last_of(third, Announcement::kTag)->value, "20000000");
  EXPECT_TRUE(src.element_errors().empty());
}

INSTANTIATE_TEST_SUITE_P(StreamFormats, ParameterSetChangeTest,
                         ::testing::Values(ChangeCase{"avc", kH264AvcCaps, true},
                                           ChangeCase{"byte_stream", kH264ByteStreamCaps, false}),
                         [](const auto &info) { return std::string(info.param.name); });

/* ---- Raw picture layout ---------------------------------------------------- */

/* The camera's planes with rows longer than the picture.  A consumer that
 * reads video metas gets the camera's buffer with the real offsets and
 * strides in the meta; any other gets the picture copied into GStreamer's
 * default layout, row for row. */
class RawLayoutTest : public ConversionTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RawLayoutTest, StridesInTheMetaOrRowsCopied) {
  const bool meta_downstream = GetParam();
  constexpr int kStride = 704, kWidth = 640, kHeight = 480;
  // Each row carries 704 - 640 = 64 bytes of padding. The luma plane is 704 * 480 = 337920 bytes;
  // the chroma plane has half as many rows of the same length, since NV12 interleaves its two
  // components.
  const Bytes luma = pattern(kStride * kHeight, 1), chroma = pattern(kStride * kHeight / 2, 2);
  queue_frame(frame_of(KELM_FRAME_TYPE_YUV, {luma, chroma}));
  SourceHarness src(kNv12Caps);
  // Set before the start, because the harness has to offer the meta when the element asks about
  // allocation during negotiation.
  if (meta_downstream)
    gst_harness_add_propose_allocation_meta(src.harness(), GST_VIDEO_META_API_TYPE, nullptr);
  src.start();
  GstBuffer *buffer = src.pull();
  ASSERT_NE(buffer, nullptr);
  // The meta is expected in both runs; what differs is the layout it describes.
  GstVideoMeta *meta = gst_buffer_get_video_meta(buffer);
  ASSERT_NE(meta, nullptr);
  EXPECT_EQ(meta->format, GST_VIDEO_FORMAT_NV12);
  EXPECT_EQ(meta->width, guint(kWidth));
  EXPECT_EQ(meta->height, guint(kHeight));
  ASSERT_EQ(meta->n_planes, 2u);
  // From here on one stride stands for either layout. The second plane begins at 337920 with the
  // camera's rows and at 307200 with packed ones, and the total size is 506880 or 460800 bytes.
  const int stride = meta_downstream ? kStride : kWidth;
  EXPECT_EQ(meta->offset[0], 0u);
  EXPECT_EQ(meta->offset[1], gsize(stride * kHeight));
  EXPECT_EQ(meta->stride[0], stride);
  EXPECT_EQ(meta->stride[1], stride);
  EXPECT_EQ(gst_buffer_get_size(buffer), gsize(stride * kHeight * 3 / 2));
  /* The last row of each plane, where the meta says it is. */
  const Bytes bytes = buffer_bytes(buffer);
  // The last row is the strictest test, because a wrong stride adds up over 479 rows. The output
  // is addressed with the stride under test, the source with 704, and the 640 picture bytes are
  // compared without padding. Both must begin with C1.
  EXPECT_EQ(hex(Bytes(bytes.begin() + (kHeight - 1) * stride,
                      bytes.begin() + (kHeight - 1) * stride + kWidth)),
            hex(Bytes(luma.begin() + (kHeight - 1) * kStride,
                      luma.begin() + (kHeight - 1) * kStride + kWidth)));
  // Chroma has 240 rows, so the last one starts 239 strides into the plane: 337920 + 168256 =
  // 506176 for the camera's layout, 307200 + 152960 = 460160 for the packed one.
  const gsize uv_last = meta->offset[1] + gsize(kHeight / 2 - 1) * stride;
  EXPECT_EQ(hex(Bytes(bytes.begin() + uv_last, bytes.begin() + uv_last + kWidth)),
            hex(Bytes(chroma.begin() + (kHeight / 2 - 1) * kStride,
                      chroma.begin() + (kHeight / 2 - 1) * kStride + kWidth)));
  gst_buffer_unref(buffer);

  /* The caps describe the picture completely. */
  g_autoptr(GstCaps) caps = gst_pad_get_current_caps(GST_BASE_SRC_PAD(src.element()));
  ASSERT_NE(caps, nullptr);
  const GstStructure *s = gst_caps_get_structure(caps, 0);
  gint par_n = 0, par_d = 0;
  EXPECT_TRUE(gst_structure_get_fraction(s, "pixel-aspect-ratio", &par_n, &par_d));
  EXPECT_EQ(par_n, 1);
  EXPECT_EQ(par_d, 1);
  EXPECT_STREQ(gst_structure_get_string(s, "colorimetry"), "bt601");
  EXPECT_STREQ(gst_structure_get_string(s, "interlace-mode"), "progressive");
  src.teardown();
  // Holds for the copied picture as well: copying must not keep the camera's buffer.
  EXPECT_EQ(counters().given_back, 1u);
}

INSTANTIATE_TEST_SUITE_P(Consumers, RawLayoutTest, ::testing::Bool(), [](const auto &info) {
  return std::string(info.param ? "reads_video_meta" : "reads_no_meta");
});

/* ---- Failures -------------------------------------------------------------- */

struct FailureCase {
  const char *name;
  const char *caps;
  std::vector<ScriptedFrame> frames; /* all but the last convert */
  // Text ending in " - " is a prefix that the library's own wording has to follow; other texts
  // must match in full.
  const char *text;                  /* NULL: no message of the element */
  GQuark domain;
  gint code;
  gint kelm_code;    /* -1: no details */
  bool kelm_debug;   /* debug text "KELM Error" */
  const char *where; /* reporting routine */
};

/* gtest names the row instead of dumping its bytes. */
void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

// fail counts chunks from 1, as the H.264 row shows, where chunk 3 fails in a frame of exactly
// three. The chunks are 300, 301, 302 and so on bytes long.
ScriptedFrame failing_chunk(guint32 type, guint n_chunks, guint fail) {
  ScriptedFrame f;
  f.type = type;
  for (guint i = 0; i < n_chunks; i++) f.chunks.push_back(pattern(300 + i, guint8(i)));
  f.fail_chunk = fail;
  f.fail_code = KELM_ERROR_IO;
  return f;
}

// Builds the table of frames that must be refused. The rows with a start code missing on a later
// frame send a good key frame first, because a stream that opens on a delta frame already fails
// for want of a record. The type numbers 6, 14 and 23 in those messages are the library's values
// for the P and inter frames queued.
std::vector<FailureCase> failure_cases() {
  const GQuark res = GST_RESOURCE_ERROR, stream = GST_STREAM_ERROR;
  const int READ = GST_RESOURCE_ERROR_READ;
  ScriptedFrame no_fd = frame_of(KELM_FRAME_TYPE_JPEG, {pattern(64, 1)});
  // The frame has its bytes but no descriptor, which is reported as a failure to open and not to
  // read.
  no_fd.no_fd = true;
  ScriptedFrame h264_chunk3 = h264_key_frame();
  h264_chunk3.chunks.push_back(kPart2);
  h264_chunk3.chunks.push_back(kPart3);
  h264_chunk3.fail_chunk = 3;
  h264_chunk3.fail_code = KELM_ERROR_IO;
  ScriptedFrame header_too_big = h264_key_frame();
  // One byte past the chunk is the smallest size that must be refused. A header exactly as long as
  // the chunk converts, as the output table shows.
  header_too_big.header_size = gint32(header_too_big.chunks[0].size()) + 1;
  ScriptedFrame header_minus_1 = h264_key_frame();
  // Both -1 and -7 must give the same error, so a check for -1 alone would not be enough.
  header_minus_1.header_size = -1;
  ScriptedFrame header_minus_7 = h264_key_frame();
  header_minus_7.header_size = -7;
  // Start codes of 3 bytes leave no room for a 4-byte length, so avc refuses this chunk.
  // Byte-stream passes it with header_size 0, but with 15, which is 3 + 5 for the SPS and 3 + 4
  // for the PPS, the header is parsed and refused.
  const Bytes three_byte = {0x00, 0x00, 0x01, 0x67, 0x42, 0xC0, 0x1F, 0xDA, 0x00, 0x00, 0x01,
                            0x68, 0xCE, 0x3C, 0x80, 0x00, 0x00, 0x01, 0x65, 0x88, 0x84};
  // Parameter sets alone are not enough for a record: without a slice behind them the key frame is
  // rejected.
  ScriptedFrame no_slice =
      frame_of(KELM_FRAME_TYPE_H264_IDR, {cat({sc(h264_sps()), sc(h264_pps())})}, 0);
  const char *h26x = "create_gst_buffer_from_kelm_frame_h26x";
  const char *av1 = "create_gst_buffer_from_kelm_frame_av1";
  const char *jpeg = "create_gst_buffer_from_kelm_frame_jpeg";

  /* clang-format off */
  return {
      {"jpeg_chunk_3_fails", kJpegCaps, {failing_chunk(KELM_FRAME_TYPE_JPEG, 4, 3)},
       "failed obtaining chunk 3 - ", res, READ, KELM_ERROR_IO, true, jpeg},
      {"raw_chunk_1_fails", kNv12Caps, {failing_chunk(KELM_FRAME_TYPE_YUV, 2, 1)},
       "failed obtaining chunk 1 - ", res, READ, KELM_ERROR_IO, true,
       "create_gst_buffer_from_kelm_frame_yuv"},
      {"h264_chunk_3_fails", kH264AvcCaps, {h264_chunk3}, "failed obtaining chunk 3 - ", res,
       READ, KELM_ERROR_IO, true, h26x},
      {"jpeg_no_descriptor", kJpegCaps, {no_fd}, "failed to get fd for stream from kelm buffer",
       res, GST_RESOURCE_ERROR_OPEN_READ, 0, true, jpeg},
      {"jpeg_no_chunk", kJpegCaps, {frame_of(KELM_FRAME_TYPE_JPEG, {})},
       "the kelm frame holds no data", res, READ, -1, false, jpeg},
      {"raw_no_chunk", kNv12Caps, {frame_of(KELM_FRAME_TYPE_YUV, {})},
       "the kelm frame holds no data", res, READ, -1, false,
       "create_gst_buffer_from_kelm_frame_yuv"},
      {"h264_no_chunk", kH264AvcCaps, {frame_of(KELM_FRAME_TYPE_H264_IDR, {}, 0)},
       "the kelm frame holds no data", res, READ, -1, false, h26x},
      {"h264_header_size_unknown", kH264AvcCaps, {header_minus_1},
       "Unknown size of H26* header", stream, GST_STREAM_ERROR_DECODE, 0, true, h26x},
      {"h264_header_size_negative", kH264ByteStreamCaps, {header_minus_7},
       "Unknown size of H26* header", stream, GST_STREAM_ERROR_DECODE, 0, true, h26x},
      {"h264_header_larger_than_chunk", kH264ByteStreamCaps, {header_too_big},
       "Unknown size of H26* header", stream, GST_STREAM_ERROR_DECODE, 0, true, h26x},
      {"h264_avc_three_byte_start_code", kH264AvcCaps,
       {frame_of(KELM_FRAME_TYPE_H264_IDR, {three_byte}, 0)},
       "missing separator sequence in first block", res, READ, -1, false, h26x},
      {"h264_avc_first_chunk_shorter_than_start_code", kH264AvcCaps,
       {h264_key_frame(),
        frame_of(KELM_FRAME_TYPE_H264_P, {{0x00, 0x00, 0x00}, sc(h264_p_slice())}, 0)},
       "missing separator sequence in first block", res, READ, -1, false, h26x},
      {"h264_avc_slice_part_shorter_than_start_code", kH264AvcCaps,
       {h264_key_frame(),
        frame_of(KELM_FRAME_TYPE_H264_P, {cat({sc(h264_p_slice()), {0x00, 0x00}})},
                             gint32(sc(h264_p_slice()).size()))},
       "missing separator sequence in first block", res, READ, -1, false, h26x},
      {"h264_bytestream_header_with_three_byte_start_codes", kH264ByteStreamCaps,
       {frame_of(KELM_FRAME_TYPE_H264_IDR, {three_byte}, 15)}, "Error parsing header NALU", res,
       READ, -1, false, h26x},
      {"h264_first_frame_delta", kH264AvcCaps,
       {frame_of(KELM_FRAME_TYPE_H264_P, {sc(h264_p_slice())}, 0)},
       "error parsing codec data - first frame is not I-frame, (type: 6)", res, READ, -1, false,
       h26x},
      {"h265_first_frame_delta", kH265Hvc1Caps,
       {frame_of(KELM_FRAME_TYPE_H265_P, {sc(h265_p_slice())}, 0)},
       "error parsing codec data - first frame is not I-frame, (type: 14)", res, READ, -1, false,
       h26x},
      {"h264_key_frame_without_slice", kH264AvcCaps, {no_slice}, "error parsing codec data", res,
       READ, -1, false, h26x},
      {"av1_first_frame_delta", kAv1Caps,
       {frame_of(KELM_FRAME_TYPE_AV1_INTER, {{0x12, 0x00, 0x32, 0x01, 0x00}})},
       "error parsing codec data - first frame is not I-frame, (type: 23)", res, READ, -1, false,
       av1},
      {"av1_sequence_header_refused", kAv1Caps,
       {frame_of(KELM_FRAME_TYPE_AV1_KEY, {{0x12, 0x00, 0x32, 0x03, 0x10, 0x20, 0x30}})},
       "Failed parsing codec data: Unexpected obu type 6.", res, READ, -1, false, av1},
      {"av1_first_chunk_of_one_byte", kAv1Caps, {frame_of(KELM_FRAME_TYPE_AV1_KEY, {{0x12}})},
       "error parsing codec data", res, READ, -1, false, av1},
  };
  /* clang-format on */
}

class FailureTest : public ConversionTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureTest, PostsAndGivesTheBufferBack) {
  const FailureCase &c = GetParam();
  for (const auto &f : c.frames) queue_frame(f);
  SourceHarness src(c.caps);
  src.start();
  // Frames before the last must arrive as buffers. Writing i + 1 < size avoids subtracting from an
  // unsigned size, which would wrap round for an empty list.
  for (gsize i = 0; i + 1 < c.frames.size(); i++) {
    GstBuffer *buffer = src.pull();
    ASSERT_NE(buffer, nullptr);
    gst_buffer_unref(buffer);
  }
  /* create fails: GstBaseSrc reports the flow error in every case. */
  ASSERT_TRUE(src.wait_for_error());
  const auto errors = src.element_errors();
  if (!c.text) {
    EXPECT_TRUE(errors.empty()) << errors[0].text;
  } else {
    ASSERT_EQ(errors.size(), 1u);
    const PostedError &e = errors[0];
    EXPECT_TRUE(g_str_has_prefix(e.text.c_str(), c.text)) << e.text;
    // For "failed obtaining chunk 3 - " the message must be longer than the prefix, proving that
    // the library's explanation was appended.
    if (g_str_has_suffix(c.text, " - ")) {
      EXPECT_GT(e.text.size(), strlen(c.text));
    } else {
      EXPECT_EQ(e.text, c.text);
    }
    EXPECT_EQ(e.domain, c.domain);
    EXPECT_EQ(e.code, c.code);
    // Code 0 and no code are different results: the header-size rows expect details that hold 0,
    // while -1 means the message has no details at all.
    EXPECT_EQ(e.has_details, c.kelm_code != -1);
    EXPECT_EQ(e.kelm_error_code, c.kelm_code);
    EXPECT_EQ(e.debug.find("KELM Error") != std::string::npos, c.kelm_debug) << e.debug;
    /* Posted from the conversion, whichever helper noticed the fault. */
    EXPECT_NE(e.debug.find(std::string("): ") + c.where + " (): "), std::string::npos) << e.debug;
  }
  src.teardown();
  const auto n = counters();
  EXPECT_EQ(n.handed_out, c.frames.size());
  // The refused frame counts too, so an error path that forgets its buffer shows up here; one that
  // returns it twice is caught by the fixture's counters.
  EXPECT_EQ(n.given_back, c.frames.size());
}

INSTANTIATE_TEST_SUITE_P(Formats, FailureTest, ::testing::ValuesIn(failure_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

/* ---- JPEG descriptor marks ------------------------------------------------ */

struct QdataCase {
  const char *name;
  bool page_align;
};

/* gtest names the row instead of dumping its bytes. */
void PrintTo(const QdataCase &c, std::ostream *os) { *os << c.name; }

class JpegQdataTest : public ConversionTest, public ::testing::WithParamInterface<QdataCase> {};

/* Page-aligned chunks carry the buffer's descriptor and page offset, and a
 * consumer that maps the descriptor there sees the memory's bytes; chunks
 * elsewhere carry neither. */
TEST_P(JpegQdataTest, MarksPageAlignedChunks) {
  const long page = sysconf(_SC_PAGESIZE);
  // None of the sizes is a multiple of a usual page, so alignment has to come from where the
  // chunks are placed, not from their lengths.
  const std::vector<Bytes> chunks = {pattern(5000, 1), pattern(333, 2), pattern(77, 3)};
  ScriptedFrame f = frame_of(KELM_FRAME_TYPE_JPEG, chunks);
  f.page_align = GetParam().page_align;
  queue_frame(f);
  SourceHarness src(kJpegCaps);
  src.start();
  GstBuffer *buffer = src.pull();
  ASSERT_NE(buffer, nullptr);
  ASSERT_EQ(gst_buffer_n_memory(buffer), 3u);
  const GQuark fd_q = g_quark_from_static_string("fd");
  const GQuark pg_q = g_quark_from_static_string("pgoffset");

  guint marked = 0;
  for (guint i = 0; i < 3; i++) {
    GstMemory *m = gst_buffer_peek_memory(buffer, i);
    gpointer fd = gst_mini_object_get_qdata(GST_MINI_OBJECT(m), fd_q);
    gpointer pg = gst_mini_object_get_qdata(GST_MINI_OBJECT(m), pg_q);
    /* A page offset of 0 is stored as 0, which reads back as no data. */
    if (!fd) {
      // A page offset without a descriptor would be meaningless to a consumer, so the two marks
      // must be absent together.
      EXPECT_EQ(pg, nullptr) << "memory " << i;
      continue;
    }
    marked++;
    // The mark counts pages while mmap takes bytes: with 4096-byte pages, 2 becomes 8192. mmap
    // accepts no offset within a page, which is why chunks elsewhere go unmarked.
    const gsize pgoffset = GPOINTER_TO_SIZE(pg);
    GstMapInfo map;
    ASSERT_TRUE(gst_memory_map(m, &map, GST_MAP_READ));
    void *view =
        mmap(nullptr, map.size, PROT_READ, MAP_SHARED, GPOINTER_TO_INT(fd), off_t(pgoffset * page));
    ASSERT_NE(view, MAP_FAILED) << "memory " << i;
    // Compares two independent views of the same bytes, which holds only if descriptor and offset
    // are both right.
    EXPECT_EQ(memcmp(view, map.data, map.size), 0) << "memory " << i;
    // Just the view is released. The descriptor is borrowed from the memory's mark and must stay
    // open.
    munmap(view, map.size);
    gst_memory_unmap(m, &map);
  }
  /* The stand-in packs unaligned frames so that no chunk starts on a page. */
  EXPECT_EQ(marked, GetParam().page_align ? 3u : 0u);
  EXPECT_EQ(GST_BUFFER_FLAGS(buffer) & GST_BUFFER_FLAG_DELTA_UNIT, 0u);
  gst_buffer_unref(buffer);
}

INSTANTIATE_TEST_SUITE_P(Offsets, JpegQdataTest,
                         ::testing::Values(QdataCase{"aligned", true},
                                           QdataCase{"unaligned", false}),
                         [](const auto &info) { return std::string(info.param.name); });

} /* namespace */
