// SPDX-License-Identifier: MIT
// Timings of the depth engine, range finding included: a 1024 x 768 colour stereogram holding 31
// separations and a 2000 x 2000 one holding 63 (the engine matches one more beyond the nearest,
// 32 and 64), on one thread and on all.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "decode/depth.h"
#include "decode/kernels.h"

namespace {

// A random-dot stereogram of a dome before a wall: every pixel copies the colour of the pixel a
// separation to its left, the wall at `far`, the dome's top at `near` and every separation between
// on its slopes.
std::vector<PixelWord> MakeDomeStereogram(int width, int height, int near, int far) {
  std::mt19937 random(2718);
  std::vector<PixelWord> pixels(static_cast<std::size_t>(width) * height);
  const double radius = 0.35 * std::min(width, height);
  for (int y = 0; y < height; ++y) {
    PixelWord* row = pixels.data() + static_cast<std::size_t>(y) * width;
    for (int x = 0; x < width; ++x) {
      const double dx = x - width / 2.0, dy = y - height / 2.0;
      const double dome = std::sqrt(std::max(0.0, 1.0 - (dx * dx + dy * dy) / (radius * radius)));
      const int separation = far - static_cast<int>(std::lround(dome * (far - near)));
      row[x] = x < separation ? (random() & 0x00FFFFFFu) : row[x - separation];
    }
  }
  return pixels;
}

void BM_Depth(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  const int separations = static_cast<int>(state.range(2));
  const int threads = state.range(3) == 0 ? HardwareThreads() : static_cast<int>(state.range(3));
  const int far = width / 8;
  const std::vector<PixelWord> pixels =
      MakeDomeStereogram(width, height, far - separations + 1, far);
  DepthResult result;
  for (auto _ : state) {
    result = FindDepth(pixels.data(), width, height, ShippedDepthKernel(), threads);
    benchmark::DoNotOptimize(result.map.values.data());
  }
  state.counters["threads"] = threads;
  state.counters["near"] = result.map.nearSeparation;
  state.counters["far"] = result.map.farSeparation;
  state.counters["searched"] = result.separationsSearched;
  state.SetLabel(DepthKernelName(ShippedDepthKernel()));
}

// Arguments: width, height, separations the picture holds, threads (0: all).
BENCHMARK(BM_Depth)
    ->Args({1024, 768, 31, 1})
    ->Args({1024, 768, 31, 0})
    ->Args({2000, 2000, 63, 1})
    ->Args({2000, 2000, 63, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
