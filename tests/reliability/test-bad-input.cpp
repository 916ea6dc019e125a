/* Bad input from the library: broken frames delivered by the stand-in's
 * scripted source.  Each row gives the designed element error (or the
 * designed silent result), and whatever happens every library buffer goes
 * back to its stream exactly once; the sanitizer build adds that no byte
 * outside a chunk is read and nothing leaks. */
#include <string>
#include <vector>

#include "reliability-test.h"

namespace {

struct BadInputRow {
  const char *name;
  const char *caps;
  std::vector<ScriptedFrame> frames;
  const char *error; /* prefix of the element error's text; NULL: none */
  GQuark domain;     /* of that error */
  gint code;
  guint buffers; /* buffers pulled before the error (or in all) */
  std::string scenario = scripted_scenario();
};

void PrintTo(const BadInputRow &row, std::ostream *os) { *os << row.name; }

ScriptedFrame frame(guint32 type, std::vector<Bytes> chunks, gint32 header_size = 0) {
  ScriptedFrame f;
  f.type = type;
  f.chunks = std::move(chunks);
  f.header_size = header_size;
  return f;
}

/* A key frame whose header is the given units, then an IDR slice. */
ScriptedFrame h264_key(const std::vector<Bytes> &header_units) {
  Bytes header;
  for (const Bytes &u : header_units) header = cat({header, sc(u)});
  return frame(KELM_FRAME_TYPE_H264_IDR, {cat({header, sc(h264_idr_slice())})},
               gint32(header.size()));
}

ScriptedFrame h265_key(const std::vector<Bytes> &header_units) {
  Bytes header;
  for (const Bytes &u : header_units) header = cat({header, sc(u)});
  return frame(KELM_FRAME_TYPE_H265_IDR, {cat({header, sc(h265_idr_slice())})},
               gint32(header.size()));
}

Bytes head(const Bytes &b, gsize n) { return Bytes(b.begin(), b.begin() + n); }
Bytes sc3(const Bytes &unit) { return cat({{0x00, 0x00, 0x01}, unit}); }

Bytes pseudo_random(gsize n, guint32 seed) {
  Bytes out(n);
  for (auto &b : out) b = guint8((seed = seed * 1103515245u + 12345u) >> 16);
  return out;
}

std::vector<ScriptedFrame> with_failing_chunk(ScriptedFrame f, guint chunk) {
  f.fail_chunk = chunk;
  f.fail_code = KELM_ERROR_IO;
  return {f};
}

constexpr GQuark kNone = 0;
const GQuark kRes = GST_RESOURCE_ERROR, kStream = GST_STREAM_ERROR;
constexpr gint kRead = GST_RESOURCE_ERROR_READ;

std::vector<BadInputRow> rows() {
  const Bytes slice = sc(h264_idr_slice());
  std::vector<Bytes> nine_sps(9, h264_sps());
  nine_sps.push_back(h264_pps());
  ScriptedFrame no_frame_view = h264_key({h264_sps(), h264_pps()});
  no_frame_view.no_frame = true;
  std::vector<Bytes> seis(17, h264_sei(5));
  seis.insert(seis.begin(), {h264_sps(), h264_pps()});
  ScriptedFrame av1_unit_start = av1_key_frame();
  av1_unit_start.incomplete = true;
  av1_unit_start.timestamp = later_capture_us(777);
  ScriptedFrame av1_unit_rest = av1_delta_frame();
  av1_unit_rest.timestamp = later_capture_us(777);
  av1_unit_rest.fail_chunk = 1;
  av1_unit_rest.fail_code = KELM_ERROR_IO;
  /* clang-format off */
  return {
      {"h264_truncated_sps", kH264AvcCaps, {h264_key({head(h264_sps(), 3), h264_pps()})},
       "error parsing codec data", kRes, kRead, 0},
      /* A PPS of its header byte alone is a PPS of length 1 to the record. */
      {"h264_truncated_pps", kH264AvcCaps, {h264_key({h264_sps(), head(h264_pps(), 1)})},
       nullptr, kNone, 0, 1},
      {"h265_truncated_vps", kH265Hvc1Caps,
       {h265_key({head(h265_vps(), 5), h265_sps(), h265_pps()})},
       "error parsing codec data", kRes, kRead, 0},
      {"h265_without_pps", kH265ByteStreamCaps, {h265_key({h265_vps(), h265_sps()})},
       "error parsing codec data", kRes, kRead, 0},
      {"h264_header_size_past_first_chunk", kH264AvcCaps,
       {frame(KELM_FRAME_TYPE_H264_IDR, {cat({sc(h264_sps()), sc(h264_pps()), slice})}, 400)},
       "Unknown size of H26* header", kStream, GST_STREAM_ERROR_DECODE, 0},
      {"h264_header_size_unknown", kH264ByteStreamCaps,
       {frame(KELM_FRAME_TYPE_H264_IDR, {cat({sc(h264_sps()), sc(h264_pps()), slice})}, -1)},
       "Unknown size of H26* header", kStream, GST_STREAM_ERROR_DECODE, 0},
      /* The record keeps eight parameter sets of a kind; the frame converts. */
      {"h264_nine_sps", kH264AvcCaps, {h264_key(nine_sps)}, nullptr, kNone, 0, 1},
      {"avc_three_byte_start_codes", kH264AvcCaps,
       {frame(KELM_FRAME_TYPE_H264_IDR,
              {cat({sc3(h264_sps()), sc3(h264_pps()), sc3(h264_idr_slice())})}, 0)},
       "missing separator sequence in first block", kRes, kRead, 0},
      {"byte_stream_three_byte_start_codes_in_header", kH264ByteStreamCaps,
       {frame(KELM_FRAME_TYPE_H264_IDR,
              {cat({sc3(h264_sps()), sc3(h264_pps()), sc3(h264_idr_slice())})},
              gint32(sc3(h264_sps()).size() + sc3(h264_pps()).size()))},
       "Error parsing header NALU", kRes, kRead, 0},
      {"h264_random_bytes_as_key_frame", kH264ByteStreamCaps,
       {frame(KELM_FRAME_TYPE_H264_IDR, {pseudo_random(3000, 1)}, 0)},
       "error parsing codec data", kRes, kRead, 0},
      {"h265_random_bytes_as_key_frame", kH265Hvc1Caps,
       {frame(KELM_FRAME_TYPE_H265_IDR, {cat({{0, 0, 0, 1}, pseudo_random(3000, 2)})}, 40)},
       "", kRes, kRead, 0},
      {"h264_chunk_failure_mid_frame", kH264AvcCaps,
       with_failing_chunk(frame(KELM_FRAME_TYPE_H264_IDR,
                                {cat({sc(h264_sps()), sc(h264_pps()), slice}),
                                 h264_idr_slice(), h264_idr_slice()},
                                gint32(sc(h264_sps()).size() + sc(h264_pps()).size())),
                          2),
       "failed obtaining chunk 2 - ", kRes, kRead, 0},
      {"jpeg_chunk_failure_first_chunk", kJpegCaps, with_failing_chunk(jpeg_frame(), 1),
       "failed obtaining chunk 1 - ", kRes, kRead, 0},
      {"av1_key_frame_of_garbage_obus", kAv1Caps,
       {frame(KELM_FRAME_TYPE_AV1_KEY, {pseudo_random(500, 3)}, -1)}, "", kRes, kRead, 0},
      {"av1_chunk_failure_inside_a_unit", kAv1Caps,
       {av1_key_frame(), av1_unit_start, av1_unit_rest}, "failed obtaining chunk 1 - ", kRes,
       kRead, 1},
      {"no_frame_view", kH264AvcCaps, {no_frame_view},
       "error reading frame from kelm buffer: system error: ", kRes, kRead, 0},
      /* A frame without chunks ends the stream with a message that says so;
       * a zero-sized chunk after the first ends the frame. */
      {"zero_sized_first_chunk", kJpegCaps, {frame(KELM_FRAME_TYPE_JPEG, {Bytes()})},
       "the kelm frame holds no data", kRes, kRead, 0},
      {"zero_sized_middle_chunk", kJpegCaps,
       {frame(KELM_FRAME_TYPE_JPEG, {Bytes(100, 1), Bytes(), Bytes(50, 2)})}, nullptr, kNone, 0,
       1},
      {"huge_chunk", kNv12Caps, {frame(KELM_FRAME_TYPE_YUV, {Bytes(3 << 20, 0x80)})}, nullptr,
       kNone, 0, 1},
      /* More memories than a GstBuffer holds: merged into a copy by GStreamer,
       * while the conversion itself still holds the frame reference. */
      {"h264_header_of_17_kept_sei_units", kH264ByteStreamCaps, {h264_key(seis)}, nullptr, kNone,
       0, 1},
      {"chunks_filling_a_small_pool_buffer", kJpegCaps,
       {frame(KELM_FRAME_TYPE_JPEG,
              std::vector<Bytes>(8, Bytes(960, 3)))},
       nullptr, kNone, 0, 1, scripted_scenario(R"("buffer_size": 8192)")},
  };
  /* clang-format on */
}

class BadInput : public SimTest, public ::testing::WithParamInterface<BadInputRow> {};

TEST_P(BadInput, DesignedResultAndEveryBufferBack) {
  const BadInputRow &row = GetParam();
  load_scenario(row.scenario);
  for (const ScriptedFrame &f : row.frames) queue_frame(f);
  {
    SourceHarness h(row.caps);
    h.start();
    for (guint i = 0; i < row.buffers; i++) {
      GstBuffer *b = h.pull(30000 * wait_scale());
      ASSERT_NE(b, nullptr) << "buffer " << i;
      gst_buffer_unref(b);
    }
    if (row.error) {
      ASSERT_TRUE(h.wait_for_error(30000 * wait_scale()));
    }
    const auto errors = h.element_errors();
    if (!row.error) {
      EXPECT_TRUE(errors.empty()) << errors.front().text;
    } else {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_TRUE(g_str_has_prefix(errors[0].text.c_str(), row.error)) << errors[0].text;
      EXPECT_EQ(errors[0].domain, row.domain) << errors[0].text;
      EXPECT_EQ(errors[0].code, row.code) << errors[0].text;
    }
    h.teardown();
  }
  expect_all_given_back(row.name);
  EXPECT_EQ(counters().handed_out, guint(row.frames.size()));
}

INSTANTIATE_TEST_SUITE_P(Rows, BadInput, ::testing::ValuesIn(rows()),
                         [](const auto &info) { return std::string(info.param.name); });

/* Frames and AV1 units that need more memories than a GstBuffer holds (16):
 * GStreamer would merge the memories already appended into one copy inside
 * gst_buffer_append_memory and release them there, while the conversion
 * still uses the library buffer. */
std::vector<BadInputRow> many_memory_rows() {
  ScriptedFrame jpeg = frame(KELM_FRAME_TYPE_JPEG, std::vector<Bytes>(17, Bytes(40, 7)));
  ScriptedFrame h264 = h264_key({h264_sps(), h264_pps()});
  for (int i = 0; i < 16; i++) h264.chunks.push_back(sc(h264_idr_slice()));
  /* An AV1 unit of three frames of six chunks each, after a key frame. */
  std::vector<ScriptedFrame> av1 = {av1_key_frame()};
  for (int i = 0; i < 3; i++) {
    ScriptedFrame f = av1_delta_frame();
    f.chunks = std::vector<Bytes>(6, f.chunks[0]);
    f.timestamp = later_capture_us(5000);
    f.incomplete = i < 2;
    av1.push_back(f);
  }
  return {
      {"jpeg_frame_of_17_chunks", kJpegCaps, {jpeg}, nullptr, kNone, 0, 1},
      {"h264_frame_of_17_chunks", kH264AvcCaps, {h264}, nullptr, kNone, 0, 1},
      {"av1_unit_of_18_memories", kAv1Caps, av1, nullptr, kNone, 0, 2},
  };
}

INSTANTIATE_TEST_SUITE_P(ManyMemories, BadInput, ::testing::ValuesIn(many_memory_rows()),
                         [](const auto &info) { return std::string(info.param.name); });

} /* namespace */
