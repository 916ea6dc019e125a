/* The element's per-frame parsers and the H.26x conversion on real encoder
 * frames of the simulated camera (the replay source's, padded as in the
 * pipeline figures): codec_data_parse_h26x, codec_data_parse_av1, the header
 * NAL iterator, and create_gst_buffer_from_kelm_frame_h26x with length
 * prefixes on 4 KiB, 256 KiB and 4 MiB frames, next to the camera's own part
 * of that loop (take, read the chunks, give back).  Bytes processed are the
 * bytes handed to the call; ns per frame is the figure to read. */
#include <benchmark/benchmark.h>
#include <gst/gst.h>

#include <string>

#include "codecdata.h"
#include "framewrap.h"
#include "headernal.h"
#include "perf-common.h"

extern "C" void gst_plugin_kelm_register(void);

namespace {

constexpr guint32 kH264 = KELM_FORMAT_H264, kH265 = KELM_FORMAT_H265;

/* The key frame of a replay stream of the format, unpadded. */
const perf::Frame &key_frame(guint32 format) {
  static perf::Frame frames[11];
  perf::Frame &f = frames[format];
  if (f.chunks.empty()) {
    std::vector<perf::Frame> got =
        perf::replay_frames(format, perf::kCodedWidth, perf::kCodedHeight, 0, 1);
    if (!got.empty()) f = std::move(got.front());
  }
  return f;
}

void BM_CodecDataH26x(benchmark::State &state, guint32 format) {
  const perf::Frame &f = key_frame(format);
  if (f.chunks.empty()) return state.SkipWithError("no frame");
  const std::vector<guint8> &chunk = f.chunks[0];
  for (auto _ : state) {
    guint32 offset = 0, level = 0;
    GstBuffer *record =
        codec_data_parse_h26x(chunk.data(), chunk.size(), format == kH264, &offset, &level);
    if (!record) return state.SkipWithError("parse failed");
    gst_buffer_unref(record);
  }
  state.SetBytesProcessed(gint64(state.iterations() * chunk.size()));
  state.SetLabel(std::to_string(chunk.size()) + " B first chunk");
}
BENCHMARK_CAPTURE(BM_CodecDataH26x, h264, kH264);
BENCHMARK_CAPTURE(BM_CodecDataH26x, h265, kH265);

void BM_CodecDataAv1(benchmark::State &state) {
  const perf::Frame &f = key_frame(KELM_FORMAT_AV1);
  if (f.chunks.empty()) return state.SkipWithError("no frame");
  const std::vector<guint8> &chunk = f.chunks[0];
  g_autoptr(GstCaps) caps = gst_caps_new_empty_simple("video/x-av1");
  for (auto _ : state) {
    g_autoptr(GError) error = nullptr;
    GstBuffer *record = codec_data_parse_av1(chunk.data(), chunk.size(), caps, &error);
    if (!record) return state.SkipWithError(error ? error->message : "parse failed");
    gst_buffer_unref(record);
  }
  state.SetBytesProcessed(gint64(state.iterations() * chunk.size()));
  state.SetLabel(std::to_string(chunk.size()) + " B temporal unit");
}
BENCHMARK(BM_CodecDataAv1);

void BM_HeaderNalIterator(benchmark::State &state, guint32 format) {
  const perf::Frame &f = key_frame(format);
  if (f.chunks.empty() || f.header_size <= 0) return state.SkipWithError("no header");
  const guint8 *data = f.chunks[0].data();
  guint units = 0;
  for (auto _ : state) {
    HeaderNalIterator it;
    HeaderNal unit;
    header_nal_iterator_init(&it, data, guint32(f.header_size), gint(format));
    units = 0;
    while (header_nal_iterator_next(&it, &unit) == HEADER_NAL_OK) units++;
    benchmark::DoNotOptimize(units);
  }
  state.SetBytesProcessed(gint64(state.iterations() * f.header_size));
  state.SetLabel(std::to_string(f.header_size) + " B header, " + std::to_string(units) + " units");
}
BENCHMARK_CAPTURE(BM_HeaderNalIterator, h264, kH264);
BENCHMARK_CAPTURE(BM_HeaderNalIterator, h265, kH265);

/* An unpaced replay stream of padded H.264 key frames (signing SEI on) and a
 * kelmsrc whose private state is set as a negotiated avc stream has it, so
 * that the conversion runs alone. */
struct Converter {
  KelmStream *stream = nullptr;
  GstElement *element = nullptr;
  gsize frame_bytes = 0;

  bool open(gsize frame_size) {
    kelm_sim_reset();
    if (!perf::load_scenario(perf::replay_scenario(frame_size, false))) return false;
    g_autoptr(KelmMap) settings = kelm_map_new();
    kelm_map_set_uint32(settings, "channel", 1);
    kelm_map_set_uint32(settings, "format", kH264);
    kelm_map_set_uint32(settings, "width", perf::kCodedWidth);
    kelm_map_set_uint32(settings, "height", perf::kCodedHeight);
    kelm_map_set_uint32(settings, "gop_length", 1);
    kelm_map_set_boolean(settings, "sign", TRUE);
    stream = kelm_stream_new(settings, nullptr, nullptr);
    if (!stream || !kelm_stream_start(stream, nullptr)) return false;
    element = GST_ELEMENT(gst_object_ref_sink(gst_element_factory_make("kelmsrc", nullptr)));
    GstKELMSrcPrivate *priv = GST_KELM_SRC(element)->priv;
    priv->running.stream = KELM_STREAM(g_object_ref(stream));
    priv->running.format = KELM_FORMAT_H264;
    priv->stream_state.length_prefixed_avc = TRUE;
    priv->stream_state.codec_data = gst_buffer_new(); /* built already: no caps pushed */
    return true;
  }
  ~Converter() {
    if (element) {
      GstKELMSrcPrivate *priv = GST_KELM_SRC(element)->priv;
      g_clear_object(&priv->running.stream);
      gst_clear_buffer(&priv->stream_state.codec_data);
      gst_object_unref(element);
    }
    g_clear_object(&stream);
  }
};

void BM_ConvertH264Avc(benchmark::State &state) {
  const perf::FrameSize &size = perf::kSizes[state.range(0)];
  Converter c;
  if (!c.open(size.bytes)) return state.SkipWithError("no stream");
  GstKELMSrc *self = GST_KELM_SRC(c.element);
  for (auto _ : state) {
    KelmBuffer *buffer = kelm_stream_get_buffer(c.stream, nullptr);
    if (!buffer) return state.SkipWithError("no buffer");
    KelmFrame *frame = kelm_buffer_get_frame(buffer);
    GstBuffer *out = create_gst_buffer_from_kelm_frame_h26x(self, buffer, frame,
                                                            kelm_frame_get_frame_type(frame));
    if (!out) return state.SkipWithError("conversion failed");
    c.frame_bytes = gst_buffer_get_size(out);
    gst_buffer_unref(out); /* gives the buffer back: the camera refills it */
  }
  state.SetBytesProcessed(gint64(state.iterations() * c.frame_bytes));
  state.SetLabel(std::string(size.name) + " frames, camera included");
}
BENCHMARK(BM_ConvertH264Avc)->DenseRange(0, 2);

/* The camera's part of the loop above: take the buffer and its frame, read
 * every chunk, give it back. */
void BM_CameraOnly(benchmark::State &state) {
  const perf::FrameSize &size = perf::kSizes[state.range(0)];
  Converter c;
  if (!c.open(size.bytes)) return state.SkipWithError("no stream");
  for (auto _ : state) {
    KelmBuffer *buffer = kelm_stream_get_buffer(c.stream, nullptr);
    if (!buffer) return state.SkipWithError("no buffer");
    KelmFrame *frame = kelm_buffer_get_frame(buffer);
    benchmark::DoNotOptimize(kelm_frame_get_frame_type(frame));
    benchmark::DoNotOptimize(kelm_frame_get_header_size(frame));
    for (KelmChunk chunk; (chunk = kelm_frame_take_chunk(frame, nullptr)).size;)
      benchmark::DoNotOptimize(chunk);
    kelm_stream_buffer_unref(c.stream, &buffer, nullptr);
  }
  state.SetLabel(std::string(size.name) + " frames");
}
BENCHMARK(BM_CameraOnly)->DenseRange(0, 2);

} /* namespace */

int main(int argc, char **argv) {
  gst_init(&argc, &argv);
  gst_plugin_kelm_register();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
