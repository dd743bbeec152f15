// SPDX-License-Identifier: MIT
// Timings of what a separation map is turned into: filling, smoothing, nearness, relief, the eyes'
// views and their anaglyph, the printable solid and its STL file, and all of them in a row, on the
// map of a 2000 x 2000 stereogram with 64 separations.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "decode/depth_views.h"

namespace {

constexpr int MapSide = 2000;
constexpr int MapNear = 200;
constexpr int MapFar = 263;

// A sphere and a box in front of a wall, with what a depth engine leaves unknown: the strips whose
// links leave the picture and a hidden band beside each edge.
const SeparationMap& Map() {
  static const SeparationMap map = [] {
    SeparationMap m{MapSide, MapSide, MapNear, MapFar, {}};
    m.values.resize(static_cast<std::size_t>(MapSide) * MapSide);
    const double radius = 0.3 * MapSide;
    for (int y = 0; y < MapSide; ++y)
      for (int x = 0; x < MapSide; ++x) {
        const double dx = x - 0.4 * MapSide, dy = y - 0.5 * MapSide;
        const double sphere = std::sqrt(std::max(0.0, 1.0 - (dx * dx + dy * dy) / (radius * radius)));
        const bool box = x > 0.72 * MapSide && x < 0.88 * MapSide && y > 0.2 * MapSide && y < 0.6 * MapSide;
        const double z = std::max(sphere, box ? 0.6 : 0.0);
        const double s = MapFar - z * (MapFar - MapNear);
        const bool inside = x - s / 2 >= 0 && x + s / 2 < MapSide;
        const bool hidden = !box && x >= 0.88 * MapSide && x < 0.88 * MapSide + 20;
        m.values[static_cast<std::size_t>(y) * MapSide + x] =
            inside && !hidden ? static_cast<std::uint16_t>(std::lround(s * SeparationScale)) : 0;
      }
    return m;
  }();
  return map;
}

const SeparationMap& Filled() {
  static const SeparationMap filled = SmoothSeparationMap(FillSeparationMap(Map()));
  return filled;
}

const std::vector<float>& Nearness() {
  static const std::vector<float> nearness = NearnessMap(Filled(), false);
  return nearness;
}

const std::vector<PixelWord>& Relief() {
  static const std::vector<PixelWord> relief = ShadeRelief(Nearness(), MapSide, MapSide, true);
  return relief;
}

const EyeViews& Views() {
  static const EyeViews views = RenderEyeViews(Relief(), Filled(), false);
  return views;
}

// The solid written to a temporary file, as far as the system's file cache.
bool WriteStl(const HeightMesh& mesh) {
  std::FILE* file = std::tmpfile();
  if (file == nullptr) return false;
  const bool written = WriteMeshStl(mesh, file);
  return std::fclose(file) == 0 && written;
}

void BM_DepthFill(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(FillSeparationMap(Map()));
}

void BM_DepthSmooth(benchmark::State& state) {
  const SeparationMap filled = FillSeparationMap(Map());
  for (auto _ : state) benchmark::DoNotOptimize(SmoothSeparationMap(filled));
}

void BM_DepthNearness(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(NearnessMap(Filled(), false));
}

void BM_DepthRelief(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ShadeRelief(Nearness(), MapSide, MapSide, true));
}

void BM_DepthEyeViews(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(RenderEyeViews(Relief(), Filled(), false));
}

void BM_DepthAnaglyph(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ComposeAnaglyph(Views()));
}

void BM_DepthMesh(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(BuildHeightMesh(Nearness(), MapSide, MapSide, 100.0, 10.0));
}

void BM_DepthMeshStl(benchmark::State& state) {
  const HeightMesh mesh = BuildHeightMesh(Nearness(), MapSide, MapSide, 100.0, 10.0);
  for (auto _ : state) benchmark::DoNotOptimize(WriteStl(mesh));
}

// Every view from the map, one after the other (nimbrel-cli makes the relief, the views and the
// anaglyph a band of rows at a time while it writes their PNG files, which this leaves out).
void BM_DepthExports(benchmark::State& state) {
  for (auto _ : state) {
    const SeparationMap filled = SmoothSeparationMap(FillSeparationMap(Map()));
    const std::vector<float> nearness = NearnessMap(filled, false);
    benchmark::DoNotOptimize(WriteStl(BuildHeightMesh(nearness, MapSide, MapSide, 100.0, 10.0)));
    const std::vector<PixelWord> relief = ShadeRelief(nearness, MapSide, MapSide, true);
    const EyeViews views = RenderEyeViews(relief, filled, false);
    benchmark::DoNotOptimize(ComposeAnaglyph(views));
  }
}

}  // namespace

// Everything but the STL file runs on all threads: wall-clock time, and the whole process's CPU
// time.
BENCHMARK(BM_DepthFill)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()
    ->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_DepthSmooth)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()
    ->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_DepthNearness)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()
    ->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_DepthRelief)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()
    ->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_DepthEyeViews)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()
    ->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_DepthAnaglyph)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()
    ->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_DepthMesh)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()
    ->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_DepthMeshStl)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_DepthExports)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()
    ->Repetitions(5)->ReportAggregatesOnly(true);
