// SPDX-License-Identifier: MIT
// The separation range of a stereogram from the picture alone: how many small blocks match their
// partner at every shift, the shift most of the picture repeats at, and the shifts beside it that
// hold clearly more matches than chance gives.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <vector>

#include "decode/depth.h"
#include "decode/depth_kernels.h"
#include "decode/depth_parallel.h"

namespace {

struct ShiftCounts {
  std::int64_t matches[RangeThresholdCount];
};

// The match counts of a threshold, with the shift that holds the most and what chance gives.
struct Support {
  int threshold;    // index into RangeThresholds
  int dominant;     // the shift with the most matches
  double chance;    // the count a shift without a link reaches by chance
  double contrast;  // dominant's count above chance
};

// A quarter of the shifts hold fewer matches than this: most shifts link nothing, so it is what
// chance alone gives (harmonics of the true separations can fill many of the others).
double ChanceCount(const std::vector<ShiftCounts>& counts, int t) {
  std::vector<std::int64_t> values;
  values.reserve(counts.size());
  for (const ShiftCounts& c : counts) values.push_back(c.matches[t]);
  std::nth_element(values.begin(), values.begin() + values.size() / 4, values.end());
  return static_cast<double>(values[values.size() / 4]);
}

Support MeasureSupport(const std::vector<ShiftCounts>& counts, int t) {
  Support support{t, 0, ChanceCount(counts, t), 0.0};
  std::int64_t most = -1;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (counts[i].matches[t] > most) {
      most = counts[i].matches[t];
      support.dominant = DepthMinimumSeparation + static_cast<int>(i);
    }
  }
  // A threshold that lets chance match as often as the true link helps nothing.
  support.contrast = static_cast<double>(most) - 8.0 * support.chance;
  return support;
}

}  // namespace

void LumaPlane(const PixelWord* pixels, std::int64_t count, std::uint8_t* luma) {
  for (std::int64_t i = 0; i < count; ++i) {
    const PixelWord p = pixels[i];
    luma[i] =
        static_cast<std::uint8_t>(((p >> 16 & 255) + 2 * (p >> 8 & 255) + (p & 255) + 2) >> 2);
  }
}

void CountRangeMatches(DepthKernel kernel, const std::uint8_t* luma, int width, int height,
                       int shift, int rowStep, std::int64_t counts[RangeThresholdCount]) {
  switch (kernel) {
    case DepthKernel::Avx512:
      CountRangeMatchesAvx512(luma, width, height, shift, rowStep, counts);
      return;
    case DepthKernel::Avx2:
      CountRangeMatchesAvx2(luma, width, height, shift, rowStep, counts);
      return;
    case DepthKernel::Scalar:
      break;
  }
  const int blocksAcross = (width - shift) / RangeBlock;
  for (int y = 0; y + RangeBlock <= height; y += RangeBlock * rowStep) {
    for (int b = 0; b < blocksAcross; ++b) {
      int sum = 0;
      for (int r = 0; r < RangeBlock; ++r) {
        const std::uint8_t* row = luma + static_cast<std::size_t>(y + r) * width + b * RangeBlock;
        for (int x = 0; x < RangeBlock; ++x) sum += std::abs(row[x] - row[x + shift]);
      }
      for (int t = 0; t < RangeThresholdCount; ++t)
        counts[t] += sum <= RangeBlock * RangeBlock * RangeThresholds[t];
    }
  }
}

SeparationRange FindSeparationRange(const PixelWord* pixels, int width, int height,
                                    DepthKernel kernel, int threads) {
  SeparationRange range;
  if (width < DepthMinimumWidth || height < DepthMinimumHeight) return range;
  const int lastShift = std::min(width / 2, width - 2 * RangeBlock);
  if (lastShift < DepthMinimumSeparation) return range;

  std::vector<std::uint8_t> luma(static_cast<std::size_t>(width) * height);
  LumaPlane(pixels, static_cast<std::int64_t>(width) * height, luma.data());
  // Every shift on a sample of the block rows first (at least 32 of them), for the threshold and
  // the dominant separation; then every block row for the shifts around the dominant one that
  // can hold the others.
  const int blockRows = height / RangeBlock;
  const int sampleStep = std::max(1, blockRows / 32);
  const double sampleScale =
      static_cast<double>(blockRows) / ((blockRows + sampleStep - 1) / sampleStep);
  std::vector<ShiftCounts> counts(static_cast<std::size_t>(lastShift - DepthMinimumSeparation + 1),
                                  ShiftCounts{});
  auto countShifts = [&](std::vector<ShiftCounts>& into, int from, int to, int step) {
    RunParallel(threads, to - from + 1, [&](int i) {
      CountRangeMatches(kernel, luma.data(), width, height, from + i, step,
                        into[static_cast<std::size_t>(from + i - DepthMinimumSeparation)].matches);
    });
  };
  countShifts(counts, DepthMinimumSeparation, lastShift, sampleStep);
  auto sampled = [&](int t, int shift) {
    return sampleScale *
           static_cast<double>(
               counts[static_cast<std::size_t>(shift - DepthMinimumSeparation)].matches[t]);
  };

  // The largest threshold that separates the linked shift from chance almost as well as the best
  // one does: a compressed picture can repeat its far plane exactly (its period a multiple of the
  // compression's blocks) and everything nearer only within its noise.
  Support chosen{};
  double bestContrast = 0.0;
  Support all[RangeThresholdCount];
  for (int t = 0; t < RangeThresholdCount; ++t) {
    all[t] = MeasureSupport(counts, t);
    bestContrast = std::max(bestContrast, all[t].contrast);
  }
  const double blocks = static_cast<double>(blockRows / sampleStep + 1) *
                        ((width - DepthMinimumSeparation) / RangeBlock);
  // Nothing repeats: no shift matches in clearly more blocks than chance (a flat picture matches
  // at every shift alike, noise at none).
  if (bestContrast <= std::max(16.0, 0.02 * blocks)) return range;
  for (int t = RangeThresholdCount - 1; t >= 0; --t) {
    if (all[t].contrast >= 0.95 * bestContrast) {
      chosen = all[t];
      break;
    }
  }
  const int t = chosen.threshold;
  int dominant = chosen.dominant;

  // A pattern that repeats every P pixels also matches at 2P and 3P, nearly as often: the
  // smallest of them is the separation. Counts are compared above what chance gives.
  auto above = [&](int shift) { return sampled(t, shift) - sampleScale * chosen.chance; };
  for (int k = 3; k >= 2; --k) {
    const int q = (dominant + k / 2) / k;
    int found = 0;
    for (int dq = -1; dq <= 1 && found == 0; ++dq)
      if (q + dq >= DepthMinimumSeparation && above(q + dq) >= 0.4 * above(dominant))
        found = q + dq;
    if (found != 0) {
      dominant = found;
      break;
    }
  }

  // Shifts with clearly more matches than chance: more than any shift below half the dominant one
  // reaches (none of those can be a separation, so they show what chance and the pattern's own
  // likeness give), more than Poisson noise over the chance count, and a small share of the
  // dominant count against the block patterns of compressed pictures.
  double chanceMost = 0.0;
  for (int s = DepthMinimumSeparation; s <= dominant / 2; ++s)
    chanceMost = std::max(chanceMost, sampled(t, s));
  const double chance = sampleScale * chosen.chance;
  // The shifts that can hold separations, counted on every block row.
  const int around = std::max(DepthMinimumSeparation, dominant / 2 + 1);
  std::vector<ShiftCounts> full;
  if (sampleStep > 1) {
    full.assign(counts.size(), ShiftCounts{});
    countShifts(full, around, std::min(lastShift, 2 * dominant), 1);
  }
  auto count = [&](int t, int shift) {
    const std::vector<ShiftCounts>& from = sampleStep > 1 ? full : counts;
    return static_cast<double>(
        from[static_cast<std::size_t>(shift - DepthMinimumSeparation)].matches[t]);
  };
  const double floor = std::max(
      {1.25 * chanceMost + 4.0, chance + 4.0 * std::sqrt(chance) + 4.0, 0.01 * count(t, dominant)});
  // Not below half the dominant separation: differences of separations match there in textured
  // pictures, and a pattern with a half-period likeness matches at half its period. The dominant
  // plane's own neighbours match in part wherever a threshold lets near misses in; they count
  // only with a clear share of the dominant's matches (a surface there is within a pixel of the
  // dominant one anyway).
  auto supported = [&](int s) {
    return count(t, s) >=
           (std::abs(s - dominant) == 1 ? std::max(floor, 0.05 * count(t, dominant)) : floor);
  };
  int low = dominant;
  for (int s = around; s < dominant; ++s) {
    if (supported(s)) {
      low = s;
      break;
    }
  }
  // Above the smallest separation every sum of two separations matches too (x links to x + a,
  // which links to x + a + b): only shifts below twice the smallest can be separations of their
  // own.
  int high = dominant;
  for (int s = dominant + 1; s <= std::min(lastShift, 2 * dominant) && s < 2 * low - 1; ++s)
    if (supported(s)) high = s;

  range.dominant = dominant;
  range.low = low;
  range.high = high;
  range.noiseLevel = RangeThresholds[t];
  return range;
}
