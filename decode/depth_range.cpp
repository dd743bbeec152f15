// SPDX-License-Identifier: MIT
// The separation range of a stereogram from the picture alone: how many small blocks match their
// partner at every shift, the shift most of the picture repeats at, and the shifts beside it that
// hold clearly more matches than chance gives.
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <vector>

#include "decode/depth.h"
#include "decode/depth_kernels.h"
#include "decode/parallel.h"

namespace {

// Matches of every shift at every threshold (index shift - DepthMinimumSeparation), scaled as if
// every shift compared as many blocks as the smallest one does (fewer fit beside a larger shift)
// and every block row had been counted. A plain area then adds the same to every shift.
using ShiftMatches = std::vector<std::array<double, RangeThresholdCount>>;

// The quarter points of the shifts' matches: most shifts link nothing, so the lower ones show what
// chance alone gives (harmonics of the true separations can fill many of the others).
struct Quartiles {
  double lower, middle, upper;
};

Quartiles MatchQuartiles(const ShiftMatches& matches, int t) {
  std::vector<double> values;
  values.reserve(matches.size());
  for (const auto& m : matches) values.push_back(m[static_cast<std::size_t>(t)]);
  std::sort(values.begin(), values.end());
  auto at = [&](std::size_t q) { return values[values.size() * q / 4]; };
  return {at(1), at(2), at(3)};
}

// A threshold's view: the shift that matches most, what chance gives, and how far the former
// stands out of the bulk of the shifts (a threshold that lets most shifts match, on a smooth
// pattern or large plain areas, as often as the linked one helps nothing).
struct Support {
  int dominant = 0;
  double chance = 0.0;
  double contrast = 0.0;
};

Support MeasureSupport(const ShiftMatches& matches, int t) {
  const Quartiles q = MatchQuartiles(matches, t);
  Support support{0, q.lower, 0.0};
  double most = -1.0;
  for (std::size_t i = 0; i < matches.size(); ++i) {
    if (matches[i][static_cast<std::size_t>(t)] > most) {
      most = matches[i][static_cast<std::size_t>(t)];
      support.dominant = DepthMinimumSeparation + static_cast<int>(i);
    }
  }
  support.contrast = most - q.middle - 3.0 * (q.upper - q.lower);
  return support;
}

}  // namespace

int LowestSeparation(int dominant) {
  return std::max(DepthMinimumSeparation, (3 * dominant + 4) / 5);
}

int HighestSeparation(int dominant) { return 7 * dominant / 5; }

namespace {

// Beyond these a separation must be matched at the exactest threshold to count.
int LowestCopied(int dominant) { return std::max(DepthMinimumSeparation, dominant / 2 + 1); }
int HighestCopied(int dominant) { return 5 * dominant / 3; }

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
  const int blockRows = height / RangeBlock;
  const double widest = (width - DepthMinimumSeparation) / RangeBlock;
  const std::size_t shifts = static_cast<std::size_t>(lastShift - DepthMinimumSeparation + 1);
  auto countShifts = [&](ShiftMatches& into, int from, int to, int rowStep) {
    const double rowScale = static_cast<double>(blockRows) / ((blockRows + rowStep - 1) / rowStep);
    RunParallel(threads, to - from + 1, [&](int i) {
      const int shift = from + i;
      std::int64_t found[RangeThresholdCount] = {};
      CountRangeMatches(kernel, luma.data(), width, height, shift, rowStep, found);
      const double scale = rowScale * widest / ((width - shift) / RangeBlock);
      auto& into_ = into[static_cast<std::size_t>(shift - DepthMinimumSeparation)];
      for (int t = 0; t < RangeThresholdCount; ++t)
        into_[static_cast<std::size_t>(t)] = scale * static_cast<double>(found[t]);
    });
  };
  // Every shift on a sample of the block rows first (at least 32 of them), for the threshold and
  // the dominant separation; then every block row for the shifts around the dominant one that
  // can hold the others.
  const int sampleStep = std::max(1, blockRows / 32);
  ShiftMatches sampled(shifts);
  countShifts(sampled, DepthMinimumSeparation, lastShift, sampleStep);
  auto at = [](const ShiftMatches& m, int t, int shift) {
    return m[static_cast<std::size_t>(shift - DepthMinimumSeparation)][static_cast<std::size_t>(t)];
  };

  // The largest threshold that separates the linked shift from chance almost as well as the best
  // one does: a compressed picture can repeat its far plane exactly (its period a multiple of the
  // compression's blocks) and everything nearer only within its noise.
  Support all[RangeThresholdCount];
  double bestContrast = 0.0;
  for (int t = 0; t < RangeThresholdCount; ++t) {
    all[t] = MeasureSupport(sampled, t);
    bestContrast = std::max(bestContrast, all[t].contrast);
  }
  // Nothing repeats: no shift matches in clearly more blocks than chance (a flat picture matches
  // at every shift alike, noise at none).
  if (bestContrast <= std::max(16.0, 0.02 * blockRows * widest)) return range;
  int t = RangeThresholdCount - 1;
  while (all[t].contrast < 0.95 * bestContrast) --t;
  int dominant = all[t].dominant;
  auto above = [&](const ShiftMatches& m, int th, int shift) {
    return at(m, th, shift) - all[th].chance;
  };

  // A pattern that repeats every P pixels also matches at 2P and 3P, nearly as often: the
  // smallest of them is the separation. Matches are compared above chance, at the chosen
  // threshold and at the smallest one that still matches most of the dominant shift's blocks: a
  // pattern that only looks like itself at half its period matches there far less often than at
  // the period, where it is copied.
  int exact = t;
  while (exact > 0 && above(sampled, exact - 1, dominant) >= 0.5 * above(sampled, t, dominant))
    --exact;
  for (int k = 3; k >= 2; --k) {
    const int q = (dominant + k / 2) / k;
    int found = 0;
    for (int dq = -1; dq <= 1 && found == 0; ++dq) {
      const int c = q + dq;
      if (c >= DepthMinimumSeparation &&
          above(sampled, t, c) >= 0.4 * above(sampled, t, dominant) &&
          above(sampled, exact, c) >= 0.6 * above(sampled, exact, dominant))
        found = c;
    }
    if (found != 0) {
      dominant = found;
      break;
    }
  }

  // The shifts that can hold separations, counted on every block row: above half and below 5/3
  // of the dominant separation. Outside 0.6 to 1.4 times it textured patterns match at
  // differences and sums of separations, and a smooth pattern looks like itself half a period to
  // either side: there a separation counts only where it is copied, at small thresholds.
  const int around = LowestCopied(dominant);
  const int beyond = std::min(lastShift, HighestCopied(dominant));
  const int inner = LowestSeparation(dominant), outer = HighestSeparation(dominant);
  ShiftMatches full;
  if (sampleStep > 1) {
    full.assign(shifts, {});
    countShifts(full, around, beyond, 1);
  }
  const ShiftMatches& near = sampleStep > 1 ? full : sampled;

  // A shift holds a separation when its matches clearly exceed what chance and the pattern's own
  // likeness give. At the chosen threshold: more than 1.25 times the most any shift up to half the
  // dominant one reaches (none of those can be a separation), more than Poisson noise over the
  // chance count, and a small share of the dominant shift's own (against the block patterns of
  // compressed pictures). Or at a smaller threshold that still matches a good part of the
  // dominant shift's blocks and few others by chance, where a picture of few colours shows its
  // separations best: matches above chance clearly beyond how far chance strays below 0.4 of the
  // dominant separation (half of it kept clear, where a pattern may look like itself).
  struct Floor {
    bool used;
    double least;  // matches above chance needed
  };
  Floor floors[RangeThresholdCount];
  const double dominantAbove = above(near, t, dominant);
  for (int th = 0; th < RangeThresholdCount; ++th) {
    const double chance = all[th].chance;
    if (th == t) {
      double most = 0.0;
      for (int s = DepthMinimumSeparation; s <= dominant / 2; ++s)
        most = std::max(most, at(sampled, th, s));
      floors[th] = {true, std::max({1.25 * most + 4.0, chance + 4.0 * std::sqrt(chance) + 4.0,
                                    0.01 * at(near, th, dominant)}) -
                              chance};
      continue;
    }
    double most = chance;
    for (int s = DepthMinimumSeparation; s <= dominant * 2 / 5; ++s)
      most = std::max(most, at(sampled, th, s));
    floors[th] = {th < t && above(near, th, dominant) >= 0.25 * dominantAbove &&
                      chance <= 0.25 * above(near, th, dominant),
                  std::max(1.25 * (most - chance) + 4.0, 0.01 * above(near, th, dominant))};
  }
  // The dominant plane's own neighbours match in part wherever a threshold lets near misses in;
  // they count only with a clear share of the dominant's matches (a surface there is within a
  // pixel of the dominant one anyway).
  // Outside 0.6 to 1.4 times the dominant separation a shift counts only at thresholds that
  // still match a quarter of the dominant shift's blocks, and with a share of them.
  int copied = t;
  while (copied > 0 && above(sampled, copied - 1, dominant) >= 0.25 * above(sampled, t, dominant))
    --copied;
  auto supported = [&](int s) {
    const bool outside = s < inner || s > outer;
    for (int th = 0; th < RangeThresholdCount; ++th) {
      if (!floors[th].used || (outside && th > copied)) continue;
      double least = floors[th].least;
      if (std::abs(s - dominant) == 1) least = std::max(least, 0.05 * above(near, th, dominant));
      if (outside) least = std::max(least, 0.03 * above(near, th, dominant));
      if (above(near, th, s) >= least) return true;
    }
    return false;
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
  for (int s = dominant + 1; s <= beyond && s < 2 * low - 1; ++s)
    if (supported(s)) high = s;

  range.dominant = dominant;
  range.low = low;
  range.high = high;
  range.noiseLevel = RangeThresholds[t];
  return range;
}
