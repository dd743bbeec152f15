// SPDX-License-Identifier: MIT
// The depth kernels with AVX2: range block matches 32 luma bytes at a time, pixel costs 8
// separations at a time, path steps and best separations 16 separations at a time.
#include <immintrin.h>

#include <algorithm>

#include "decode/depth_kernels.h"

#pragma GCC target("avx2")

#include "decode/depth_path_steps.h"

namespace {

// The operations the path steps need, on 16 lanes of 16 bits.
struct Avx2Ops {
  using Vec = __m256i;
  // Sixteen 16-bit lanes per register, so a chunk of 16 separations fills one register exactly.
  static constexpr int Lanes = 16;
  static Vec Fill(int v) { return _mm256_set1_epi16(static_cast<short>(v)); }
  static Vec FromLanes(const std::uint16_t* lanes) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes));
  }
  static Vec Min(Vec a, Vec b) { return _mm256_min_epu16(a, b); }
  // Unsigned saturating add: a sum that would pass 0xFFFF stays at 0xFFFF instead of wrapping
  // round to a small value.
  static Vec AddSaturated(Vec a, Vec b) { return _mm256_adds_epu16(a, b); }
  static Vec Add(Vec a, Vec b) { return _mm256_add_epi16(a, b); }
  static Vec Sub(Vec a, Vec b) { return _mm256_sub_epi16(a, b); }
  static Vec Or(Vec a, Vec b) { return _mm256_or_si256(a, b); }
  // The AVX2 lane moves use fixed shuffles, so there is nothing to prepare and the struct is
  // empty.
  struct Shifts {};
  static Shifts MakeShifts() { return {}; }
  // Lane d takes lane d + 1 of (a, next): a's lanes 1..15, then next's lane 0.
  static Vec Up(Vec a, Vec next, const Shifts&) {
    // The permute with 0x21 builds (a's high half, next's low half); alignr by 2 bytes works per
    // 128-bit half, so the low half yields a's lanes 1..8 and the high half a's lanes 9..15 then
    // next's lane 0.
    return _mm256_alignr_epi8(_mm256_permute2x128_si256(a, next, 0x21), a, 2);
  }
  // Lane d takes lane d - 1 of (before, a): before's lane 15, then a's lanes 0..14.
  static Vec Down(Vec before, Vec a, const Shifts&) {
    // Mirrors Up: the permute gives (before's high half, a's low half) and alignr by 14 bytes
    // keeps the top word of the lower source, so the low half holds before's lane 15 and a's lanes
    // 0..6, the high half a's lanes 7..14.
    return _mm256_alignr_epi8(a, _mm256_permute2x128_si256(before, a, 0x21), 14);
  }
  static int HorizontalMin(Vec v) {
    // The two 128-bit halves are folded with an unsigned min; minpos then leaves the smallest word
    // in bits 0..15 and its position above them, which the mask drops.
    const __m128i half = _mm_min_epu16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    return _mm_cvtsi128_si32(_mm_minpos_epu16(half)) & 0xFFFF;
  }
  // Chunks are always whole here (lanes come in sixteens).
  static Vec LoadCosts(const std::uint8_t* p, int) {
    // Reads 16 cost bytes and widens each into a 16-bit lane with zeros.
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
  static Vec Load(const std::uint16_t* p, int) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  }
  static void Store(std::uint16_t* p, int, Vec v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
  }
  static int FirstEqual(Vec v, Vec target) {
    const std::uint32_t hit =
        static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi16(v, target)));
    // cmpeq sets both bytes of a matching lane, so movemask gives two bits per lane and the lowest
    // set bit halved is the first match; -1 means no lane matched.
    return hit == 0 ? -1 : __builtin_ctz(hit) / 2;
  }
};

}  // namespace

void CountRangeMatchesAvx2(const std::uint8_t* luma, int width, int height, int shift, int rowStep,
                           std::int64_t counts[RangeThresholdCount]) {
  // Blocks j with 4j + 3 + shift < width: width 100 and shift 10 give 90 / 4 = 22 blocks, a span
  // of 88 pixels and 64 pixels of whole 32-byte steps.
  const int blocksAcross = (width - shift) / RangeBlock;
  const int span = blocksAcross * RangeBlock;
  // Each 32-byte load covers 8 blocks; the loads at x + shift end by whole + shift <= width, so
  // none passes its row.
  const int whole = span / 32 * 32;
  const __m256i ones8 = _mm256_set1_epi8(1);
  const __m256i ones16 = _mm256_set1_epi16(1);
  __m256i limits[RangeThresholdCount];
  // One more than the allowed sum, so the signed greater-than compare below counts sums of at most
  // 16 x threshold: threshold 3 gives 49, and a block summing to 48 matches.
  for (int t = 0; t < RangeThresholdCount; ++t)
    limits[t] = _mm256_set1_epi32(RangeBlock * RangeBlock * RangeThresholds[t] + 1);
  std::int64_t found[RangeThresholdCount] = {};
  // A block row needs rows y..y+3; a rowStep above 1 skips whole block rows.
  for (int y = 0; y + RangeBlock <= height; y += RangeBlock * rowStep) {
    for (int x = 0; x < whole; x += 32) {
      __m256i sums = _mm256_setzero_si256();
      for (int r = 0; r < RangeBlock; ++r) {
        const std::uint8_t* row = luma + static_cast<std::size_t>(y + r) * width + x;
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + shift));
        // Unsigned absolute difference per byte: max minus min never wraps.
        const __m256i d = _mm256_sub_epi8(_mm256_max_epu8(a, b), _mm256_min_epu8(a, b));
        // maddubs adds adjacent bytes into 16 bits and madd adjacent words into 32 bits, so each
        // 32-bit lane holds one block row's four differences; the four rows make the block's sum,
        // at most 4080.
        sums = _mm256_add_epi32(sums, _mm256_madd_epi16(_mm256_maddubs_epi16(d, ones8), ones16));
      }
      for (int t = 0; t < RangeThresholdCount; ++t) {
        const __m256i match = _mm256_cmpgt_epi32(limits[t], sums);
        // movemask_ps takes each 32-bit lane's sign bit, set where the compare matched, so the
        // popcount is the number of matching blocks among the eight.
        found[t] += __builtin_popcount(_mm256_movemask_ps(_mm256_castsi256_ps(match)));
      }
    }
    // The blocks past the last whole 32 pixels, one at a time.
    for (int x = whole; x < span; x += RangeBlock) {
      int sum = 0;
      for (int r = 0; r < RangeBlock; ++r) {
        const std::uint8_t* row = luma + static_cast<std::size_t>(y + r) * width + x;
        for (int i = 0; i < RangeBlock; ++i) sum += std::abs(row[i] - row[i + shift]);
      }
      // The compare's bool adds 1 for each threshold the block meets.
      for (int t = 0; t < RangeThresholdCount; ++t)
        found[t] += sum <= RangeBlock * RangeBlock * RangeThresholds[t];
    }
  }
  // Results are added to counts, so the caller clears them beforehand.
  for (int t = 0; t < RangeThresholdCount; ++t) counts[t] += found[t];
}

void PixelCostRowAvx2(const PixelWord* row, const CostLayout& layout, int first, int end,
                      std::uint8_t* out) {
  // Keeps the three low bytes of each word; the top byte never enters the cost.
  const __m256i colour = _mm256_set1_epi32(0x00FFFFFF);
  const __m256i ones8 = _mm256_set1_epi8(1);
  const __m256i ones16 = _mm256_set1_epi16(1);
  const __m256i cap = _mm256_set1_epi32(PixelCostCap);
  // The low byte of each 32-bit lane, gathered into the first four bytes of each 128-bit half.
  const __m256i lowBytes =
      _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 4, 8, 12, -1,
                       -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  // Eight separations per chunk in 32-bit lanes; at most 256 lanes give at most 32 chunks, within
  // info's 34.
  const int chunks = layout.lanes / 8;
  struct Chunk {
    int s0, half;
    __m256i leftIndex, rightIndex, separations, halves, real;
    int realCount;
  };
  Chunk info[256 / 8 + 2];
  for (int k = 0; k < chunks; ++k) {
    Chunk& ch = info[k];
    ch.s0 = layout.low + 8 * k;
    ch.half = ch.s0 / 2;
    alignas(32) std::int32_t left[8], right[8], seps[8], halves[8], real[8];
    ch.realCount = std::clamp(layout.count - 8 * k, 0, 8);
    for (int i = 0; i < 8; ++i) {
      // lo is floor((s0 + i) / 2) - floor(s0 / 2): for s0 = 5, lane 0 (s = 5) gets 0 and lane 1 (s
      // = 6) gets 1, so lane i pairs base - lo with base + s0 + i - lo.
      const int lo = (i + ch.s0 % 2) / 2;
      // Index into the eight words loaded from base - 4: 4 - lo picks base - lo, and lo is at most
      // 4.
      left[i] = 4 - lo;
      // Index into the eight words loaded from base + s0, from 0 to 4.
      right[i] = i - lo;
      seps[i] = ch.s0 + i;
      halves[i] = (ch.s0 + i) / 2;
      // All ones for real separations, zero for padding: the gather mask and the mask that clears
      // padding costs.
      real[i] = i < ch.realCount ? -1 : 0;
    }
    ch.leftIndex = _mm256_load_si256(reinterpret_cast<const __m256i*>(left));
    ch.rightIndex = _mm256_load_si256(reinterpret_cast<const __m256i*>(right));
    ch.separations = _mm256_load_si256(reinterpret_cast<const __m256i*>(seps));
    ch.halves = _mm256_load_si256(reinterpret_cast<const __m256i*>(halves));
    ch.real = _mm256_load_si256(reinterpret_cast<const __m256i*>(real));
  }
  const __m256i lastColumn = _mm256_set1_epi32(layout.width - 1);
  const int* words = reinterpret_cast<const int*>(row);
  for (int c = first; c < end; ++c) {
    std::uint8_t* column = out + static_cast<std::size_t>(c) * layout.lanes;
    for (int k = 0; k < chunks; ++k) {
      const Chunk& ch = info[k];
      // A chunk of padding only gets eight zero bytes without reading the row.
      if (ch.realCount == 0) {
        std::fill(column + 8 * k, column + 8 * k + 8, 0);
        continue;
      }
      __m256i left, right;
      const int base = c - ch.half;
      // Both eight-word loads lie inside the row, so two loads and two permutes serve all eight
      // separations.
      if (base - 4 >= 0 && base + ch.s0 + 8 <= layout.width) {
        left = _mm256_permutevar8x32_epi32(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + base - 4)), ch.leftIndex);
        right = _mm256_permutevar8x32_epi32(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + base + ch.s0)),
            ch.rightIndex);
      } else {
        // Per lane, c is clamped to [floor(s/2), width - 1 - (s - floor(s/2))], the columns whose
        // pair stays in the row: width 10, s = 5 turns c = 0 into pair (0, 5) and c = 9 into (4,
        // 9).
        const __m256i upper =
            _mm256_sub_epi32(lastColumn, _mm256_sub_epi32(ch.separations, ch.halves));
        const __m256i at =
            _mm256_max_epi32(ch.halves, _mm256_min_epi32(_mm256_set1_epi32(c), upper));
        const __m256i l = _mm256_sub_epi32(at, ch.halves);
        const __m256i r = _mm256_add_epi32(l, ch.separations);
        // Padding lanes are masked off, so they read nothing and stay 0.
        left = _mm256_mask_i32gather_epi32(_mm256_setzero_si256(), words, l, ch.real, 4);
        right = _mm256_mask_i32gather_epi32(_mm256_setzero_si256(), words, r, ch.real, 4);
      }
      left = _mm256_and_si256(left, colour);
      right = _mm256_and_si256(right, colour);
      const __m256i d = _mm256_sub_epi8(_mm256_max_epu8(left, right), _mm256_min_epu8(left, right));
      // Per lane |dR| + |dG| + |dB|, the top byte being cleared, at most 765.
      __m256i sum = _mm256_madd_epi16(_mm256_maddubs_epi16(d, ones8), ones16);
      // Capped and divided by 4: a sum of 200 becomes 115 / 4 = 28, one of 50 becomes 12; padding
      // lanes become 0.
      sum = _mm256_and_si256(_mm256_srli_epi32(_mm256_min_epi32(sum, cap), 2), ch.real);
      const __m256i packed = _mm256_shuffle_epi8(sum, lowBytes);
      const std::uint32_t lowHalf = static_cast<std::uint32_t>(_mm256_extract_epi32(packed, 0));
      const std::uint32_t highHalf = static_cast<std::uint32_t>(_mm256_extract_epi32(packed, 4));
      // Lanes 0..3 come from the low half and 4..7 from the high half, stored as eight bytes in
      // separation order.
      const std::uint64_t eight = lowHalf | static_cast<std::uint64_t>(highHalf) << 32;
      __builtin_memcpy(column + 8 * k, &eight, 8);
    }
  }
}

void HorizontalPathsAvx2(const std::uint8_t* const costs[], std::uint16_t* const sums[], int rows,
                         const CostLayout& layout, PathPenalties penalties) {
  // Calls the same template as the AVX-512 form; only the operations struct differs.
  depth_paths::HorizontalPaths<Avx2Ops>(costs, sums, rows, layout, penalties);
}

void VerticalPathStepAvx2(const std::uint8_t* costs, const CostLayout& layout,
                          PathPenalties penalties, int first, int end, bool begin, bool replace,
                          const std::uint16_t* previous, std::uint16_t* path, std::uint16_t* sums) {
  depth_paths::VerticalPathStep<Avx2Ops>(costs, layout, penalties, first, end, begin, replace,
                                         previous, path, sums);
}

void BestSeparationsAvx2(const std::uint16_t* sums, const CostLayout& layout, std::uint16_t* best) {
  depth_paths::BestSeparations<Avx2Ops>(sums, layout, best);
}
