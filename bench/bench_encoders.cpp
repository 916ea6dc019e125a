// Frames per second of the picture pipeline: scene rendering plus encoding,
// per format at 640x480 and 1920x1080 ("fps" counter), and the scene alone.
#include <benchmark/benchmark.h>

#include "encoder.h"
#include "kelm.h"

namespace {

constexpr struct {
  int width, height;
} kSizes[] = {{640, 480}, {1920, 1080}};

void configure(benchmark::State &state, kelmsim::PictureConfig &cfg) {
  const auto &size = kSizes[state.range(0)];
  cfg.width = size.width;
  cfg.height = size.height;
  state.SetLabel(std::to_string(size.width) + "x" + std::to_string(size.height));
}

void BM_Scene(benchmark::State &state) {
  kelmsim::PictureConfig cfg;
  configure(state, cfg);
  kelmsim::Picture pic;
  uint64_t n = 0;
  for (auto _ : state) {
    kelmsim::scene_render(cfg, n++, pic);
    benchmark::DoNotOptimize(pic.data.data());
  }
  state.counters["fps"] = benchmark::Counter(double(n), benchmark::Counter::kIsRate);
}

void BM_Pipeline(benchmark::State &state, uint32_t format) {
  kelmsim::PictureConfig cfg;
  cfg.format = format;
  configure(state, cfg);
  std::string error;
  auto enc = kelmsim::make_encoder(cfg, error);
  if (!enc) {
    state.SkipWithError(error.c_str());
    return;
  }
  kelmsim::Picture pic;
  std::vector<kelmsim::EncodedFrame> out;
  uint64_t n = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    kelmsim::scene_render(cfg, n++, pic);
    out.clear();
    if (!enc->encode(pic, false, out, error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    for (const auto &f : out)
      for (const auto &c : f.chunks) bytes += c.size();
  }
  state.counters["fps"] = benchmark::Counter(double(n), benchmark::Counter::kIsRate);
  state.counters["bytes_per_frame"] = n ? double(bytes) / double(n) : 0;
}

void sizes(benchmark::internal::Benchmark *b) {
  b->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
}

BENCHMARK(BM_Scene)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Pipeline, raw_nv12, uint32_t(KELM_FORMAT_YUV))->Apply(sizes);
BENCHMARK_CAPTURE(BM_Pipeline, jpeg, uint32_t(KELM_FORMAT_JPEG))->Apply(sizes);
BENCHMARK_CAPTURE(BM_Pipeline, h264, uint32_t(KELM_FORMAT_H264))->Apply(sizes);
BENCHMARK_CAPTURE(BM_Pipeline, h265, uint32_t(KELM_FORMAT_H265))->Apply(sizes);
BENCHMARK_CAPTURE(BM_Pipeline, av1, uint32_t(KELM_FORMAT_AV1))->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
