// SPDX-License-Identifier: MIT
// Timings of the stage kernels: the search (scalar reference against the shipped vector kernel, one
// thread and all), the difference and the stretch against a plain copy of the same bytes; and the
// command line's reading and writing of a 4000 x 3000 PNG.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "cli/png_write.h"
#include "decode/kernels.h"
#include "platform/platform.h"
#include "shell/acquisition.h"
#include "support/dot_stereogram.h"

namespace {

const std::vector<PixelWord>& Stereogram(int width) {
  static std::vector<PixelWord> small = MakeDiscStereogram(1000, 800, 134, 140, 12345).pixels;
  static std::vector<PixelWord> large = MakeDiscStereogram(4000, 3000, 554, 560, 12345).pixels;
  return width == 1000 ? small : large;
}

void RunSearch(benchmark::State& state, SearchKernel kernel, int threads) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  const std::vector<PixelWord>& pixels = Stereogram(width);
  int found = 0;
  for (auto _ : state) {
    const RepeatSearch result =
        SearchRepeatWidth(pixels.data(), width, height, kernel, threads, nullptr, nullptr);
    found = result.shift;
    benchmark::DoNotOptimize(found);
  }
  state.counters["repeat_width"] = found;
  state.counters["threads"] = threads;
  state.SetLabel(SearchKernelName(kernel));
}

void BM_SearchScalar(benchmark::State& state) { RunSearch(state, SearchKernel::Scalar, 1); }
void BM_SearchShipped(benchmark::State& state) { RunSearch(state, ShippedSearchKernel(), 1); }
// Every vector kernel the CPU runs, one thread, on the small stereogram: the shipped one is timed
// above, and a change to the others shows here.
void BM_SearchKernel(benchmark::State& state) {
  const auto kernel = static_cast<SearchKernel>(state.range(2));
  if (!SearchKernelAvailable(kernel)) {
    state.SkipWithError("the CPU does not run this kernel");
    for (auto _ : state) {
    }
    return;
  }
  RunSearch(state, kernel, 1);
}
void BM_SearchShippedThreaded(benchmark::State& state) {
  RunSearch(state, ShippedSearchKernel(), HardwareThreads());
}

constexpr int PassWidth = 2000;
constexpr int PassHeight = 1500;
constexpr int PassRepeat = 280;

// The stereogram the difference pass reads, and the mostly black difference the stretch reads.
const std::vector<PixelWord>& PassStereogram() {
  static std::vector<PixelWord> pixels = MakeDiscStereogram(PassWidth, PassHeight, PassRepeat - 6, PassRepeat, 12345).pixels;
  return pixels;
}

std::vector<PixelWord> PassDifference() {
  std::vector<PixelWord> result(static_cast<std::size_t>(PassWidth - PassRepeat) * PassHeight);
  DifferencePixels(ShippedDifferenceKernel(), PassStereogram().data(), PassWidth, PassHeight, PassRepeat, result.data());
  return result;
}

void BM_Difference(benchmark::State& state) {
  const std::vector<PixelWord>& source = PassStereogram();
  std::vector<PixelWord> result(static_cast<std::size_t>(PassWidth - PassRepeat) * PassHeight);
  for (auto _ : state) {
    DifferencePixels(ShippedDifferenceKernel(), source.data(), PassWidth, PassHeight, PassRepeat, result.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(source.size()) * 4);
}

// Each stretch gets the unstretched difference again (outside the timing): stretching in place
// twice would find the levels already spread and have almost nothing left to map.
void BM_Stretch(benchmark::State& state) {
  const std::vector<PixelWord> difference = PassDifference();
  std::vector<PixelWord> pixels(difference.size());
  for (auto _ : state) {
    state.PauseTiming();
    pixels = difference;
    state.ResumeTiming();
    benchmark::DoNotOptimize(StretchPixels(pixels.data(), static_cast<std::int32_t>(pixels.size())));
    benchmark::ClobberMemory();
  }
  // The bytes counted are a whole stereogram's, as for the difference and the copy.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(PassWidth) * PassHeight * 4);
}

// The stretch's two passes alone, on one thread: counting the levels and mapping them.
void BM_StretchCount(benchmark::State& state) {
  const std::vector<PixelWord> pixels = PassDifference();
  for (auto _ : state) {
    std::int32_t tables[3][256] = {};
    CountLevels(pixels.data(), static_cast<std::int64_t>(pixels.size()), tables);
    benchmark::DoNotOptimize(tables);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(PassWidth) * PassHeight * 4);
}

void BM_StretchMap(benchmark::State& state) {
  const std::vector<PixelWord> difference = PassDifference();
  std::vector<PixelWord> pixels(difference.size());
  const int low[3] = {0, 0, 0}, high[3] = {200, 200, 200};
  for (auto _ : state) {
    state.PauseTiming();
    pixels = difference;
    state.ResumeTiming();
    MapLevels(ShippedMapKernel(), pixels.data(), static_cast<std::int64_t>(pixels.size()), low, high);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(PassWidth) * PassHeight * 4);
}

// The same bytes as a whole stereogram of the passes above.
void BM_Memcpy(benchmark::State& state) {
  const std::vector<PixelWord>& source = PassStereogram();
  std::vector<PixelWord> target(source.size());
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), source.size() * sizeof(PixelWord));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(source.size()) * 4);
}

// The large stereogram as the command line reads it and its revealed picture as it writes it, in a
// folder of their own for the run.
struct PngFiles {
  std::filesystem::path dir;
  std::string stereogram;  // the 4000 x 3000 stereogram as an RGB PNG
  std::string result;      // where the writes go
  std::vector<PixelWord> revealed;
  int revealedWidth;
  ~PngFiles() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

const PngFiles& Pngs() {
  static const PngFiles files = [] {
    PngFiles f;
    f.dir = std::filesystem::temp_directory_path() /
            ("nimbrel-bench-" + std::to_string(std::random_device()()));
    std::filesystem::create_directories(f.dir);
    f.stereogram = (f.dir / "stereogram.png").string();
    f.result = (f.dir / "revealed.png").string();
    const std::vector<PixelWord>& source = Stereogram(4000);
    WritePngRgb(f.stereogram, source.data(), 4000, 3000);
    const RepeatSearch search =
        SearchRepeatWidth(source.data(), 4000, 3000, ShippedSearchKernel(), 1, nullptr, nullptr);
    f.revealedWidth = 4000 - search.shift;
    f.revealed.resize(static_cast<std::size_t>(f.revealedWidth) * 3000);
    DifferencePixels(ShippedDifferenceKernel(), source.data(), 4000, 3000, search.shift, f.revealed.data());
    StretchPixels(f.revealed.data(), static_cast<std::int32_t>(f.revealed.size()));
    return f;
  }();
  return files;
}

void BM_PngRead(benchmark::State& state) {
  RegisterImageDecoders();
  const PngFiles& files = Pngs();
  for (auto _ : state) {
    benchmark::DoNotOptimize(LoadImageFile(0, files.stereogram));
    FreeImage(0);
  }
  state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(files.stereogram));
}

void BM_PngWrite(benchmark::State& state) {
  const PngFiles& files = Pngs();
  for (auto _ : state)
    benchmark::DoNotOptimize(
        WritePngRgb(files.result, files.revealed.data(), files.revealedWidth, 3000));
  state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(files.result));
}

}  // namespace

BENCHMARK(BM_SearchScalar)->Args({1000, 800})->Unit(benchmark::kMillisecond)->Iterations(2)
    ->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_SearchScalar)->Args({4000, 3000})->Unit(benchmark::kMillisecond)->Iterations(1)
    ->Repetitions(1);
BENCHMARK(BM_SearchShipped)->Args({1000, 800})->Args({4000, 3000})->Unit(benchmark::kMillisecond)
    ->Repetitions(5)->ReportAggregatesOnly(true);
// Threaded cases: wall-clock time, and the CPU column is the whole process's, so that the
// work the threads add shows even when the machine is too busy to run them side by side.
BENCHMARK(BM_SearchKernel)
    ->ArgsProduct({{1000}, {800},
                   {static_cast<int>(SearchKernel::Sse2), static_cast<int>(SearchKernel::Avx2),
                    static_cast<int>(SearchKernel::Avx512),
                    static_cast<int>(SearchKernel::Avx512Packed)}})
    ->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_SearchShippedThreaded)->Args({1000, 800})->Args({4000, 3000})
    ->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_Difference)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Stretch)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()
    ->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_StretchCount)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_StretchMap)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_PngRead)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_PngWrite)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

BENCHMARK_MAIN();
