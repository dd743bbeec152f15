// SPDX-License-Identifier: MIT
// The depth kernels with AVX-512BW: range block matches 64 luma bytes at a time, pixel costs 16
// separations at a time, path steps and best separations 32 separations at a time.
// GCC 12 warns about the unspecified lanes its own AVX-512 intrinsics start from
// (_mm512_undefined_epi32) once they are inlined; nothing here reads such a lane.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <algorithm>

#include "decode/depth_kernels.h"

#pragma GCC target("avx512f,avx512bw")

#include "decode/depth_path_steps.h"

namespace {

// A mask of the first `remaining` bytes, all 64 once remaining reaches 64, which keeps the shift
// below 64: 20 gives the low 20 bits.
inline __mmask64 ByteLanes(int remaining) {
  return remaining >= 64 ? ~static_cast<__mmask64>(0)
                         : (static_cast<__mmask64>(1) << remaining) - 1;
}

inline int Popcount(std::uint32_t mask) { return __builtin_popcount(mask); }

// The operations the path steps need, on 32 lanes of 16 bits.
struct Avx512Ops {
  using Vec = __m512i;
  // 32 lanes per register; a 16-lane chunk at a column's end is a half chunk, which Load,
  // LoadCosts and Store handle through n.
  static constexpr int Lanes = 32;
  static Vec Fill(int v) { return _mm512_set1_epi16(static_cast<short>(v)); }
  static Vec FromLanes(const std::uint16_t* lanes) { return _mm512_loadu_si512(lanes); }
  static Vec Min(Vec a, Vec b) { return _mm512_min_epu16(a, b); }
  static Vec AddSaturated(Vec a, Vec b) { return _mm512_adds_epu16(a, b); }
  static Vec Add(Vec a, Vec b) { return _mm512_add_epi16(a, b); }
  static Vec Sub(Vec a, Vec b) { return _mm512_sub_epi16(a, b); }
  static Vec Or(Vec a, Vec b) { return _mm512_or_si512(a, b); }
  // The lane moves: lane i takes lane i + 1 / i + 31 of a pair of registers (0..31 the first,
  // 32..63 the second).
  struct Shifts {
    // Index vectors for permutex2var, built once by MakeShifts: up holds i + 1 and down i + 31,
    // where 32 names the second register's lane 0 and 31 the first's last lane.
    Vec up, down;
  };
  static Shifts MakeShifts() { return {Index(1), Index(31)}; }
  // Lane d takes lane d + 1 of (a, next) / lane d - 1 of (before, a).
  static Vec Up(Vec a, Vec next, const Shifts& s) {
    return _mm512_permutex2var_epi16(a, s.up, next);
  }
  static Vec Down(Vec before, Vec a, const Shifts& s) {
    return _mm512_permutex2var_epi16(before, s.down, a);
  }
  static int HorizontalMin(Vec v) {
    // Halves are folded twice with unsigned min down to 8 lanes, then minpos leaves the smallest
    // word in bits 0..15.
    const __m256i half =
        _mm256_min_epu16(_mm512_castsi512_si256(v), _mm512_extracti64x4_epi64(v, 1));
    const __m128i quarter =
        _mm_min_epu16(_mm256_castsi256_si128(half), _mm256_extracti128_si256(half, 1));
    return _mm_cvtsi128_si32(_mm_minpos_epu16(quarter)) & 0xFFFF;
  }
  // n lanes (32, or 16 in a last half chunk; the rest 0xFFFF for Load).
  static Vec LoadCosts(const std::uint8_t* p, int n) {
    // With n 16 only 16 bytes are read, and lanes 16..31 come from an unspecified upper half.
    const __m256i bytes =
        n == Lanes ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))
                   : _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    return _mm512_cvtepu8_epi16(bytes);
  }
  static Vec Load(const std::uint16_t* p, int n) {
    if (n == Lanes) return _mm512_loadu_si512(p);
    // A half chunk reads 16 words, and lanes 16..31 are set to 0xFFFF, the padding value.
    return _mm512_inserti64x4(Fill(0xFFFF), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)),
                              0);
  }
  static void Store(std::uint16_t* p, int n, Vec v) {
    // Only n lanes are written, so a half chunk writes 32 bytes and leaves what follows untouched.
    if (n == Lanes)
      _mm512_storeu_si512(p, v);
    else
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm512_castsi512_si256(v));
  }
  static int FirstEqual(Vec v, Vec target) {
    const __mmask32 hit = _mm512_cmpeq_epi16_mask(v, target);
    // The compare mask has one bit per lane, so its lowest set bit is the first matching lane.
    return hit == 0 ? -1 : __builtin_ctz(hit);
  }

 private:
  static Vec Index(int shift) {
    alignas(64) std::uint16_t index[Lanes];
    // Lane i holds i + shift; with shift 1, lane 31 holds 32, the second register's first lane.
    for (int i = 0; i < Lanes; ++i) index[i] = static_cast<std::uint16_t>(i + shift);
    return _mm512_load_si512(index);
  }
};

}  // namespace

void CountRangeMatchesAvx512(const std::uint8_t* luma, int width, int height, int shift,
                             int rowStep, std::int64_t counts[RangeThresholdCount]) {
  const int blocksAcross = (width - shift) / RangeBlock;
  // Width 100 and shift 10 give 22 blocks and a span of 88 pixels.
  const int span = blocksAcross * RangeBlock;  // pixels of whole blocks
  const __m512i ones8 = _mm512_set1_epi8(1);
  const __m512i ones16 = _mm512_set1_epi16(1);
  __m512i limits[RangeThresholdCount];
  // Exactly 16 x threshold, compared with unsigned less-or-equal below, so no +1 is needed.
  for (int t = 0; t < RangeThresholdCount; ++t)
    limits[t] = _mm512_set1_epi32(RangeBlock * RangeBlock * RangeThresholds[t]);
  std::int64_t found[RangeThresholdCount] = {};
  for (int y = 0; y + RangeBlock <= height; y += RangeBlock * rowStep) {
    // 64 bytes, 16 blocks, per step; the last step may be shorter, its bytes past span masked off.
    for (int x = 0; x < span; x += 64) {
      const __mmask64 m = ByteLanes(span - x);
      __m512i sums = _mm512_setzero_si512();
      for (int r = 0; r < RangeBlock; ++r) {
        const std::uint8_t* row = luma + static_cast<std::size_t>(y + r) * width + x;
        // Masked-off bytes are not read and load as 0, so reads stop at span + shift <= width.
        const __m512i a = _mm512_maskz_loadu_epi8(m, row);
        const __m512i b = _mm512_maskz_loadu_epi8(m, row + shift);
        const __m512i d = _mm512_sub_epi8(_mm512_max_epu8(a, b), _mm512_min_epu8(a, b));
        // Each 32-bit lane sums four adjacent differences, one block row; the four rows give the
        // block's sum.
        sums = _mm512_add_epi32(sums, _mm512_madd_epi16(_mm512_maddubs_epi16(d, ones8), ones16));
      }
      // Lanes past span sum to 0 and would match every threshold, so only whole blocks count: span
      // 88 gives 16 blocks at x = 0, then 6 at x = 64.
      const int blocks = std::min(16, (span - x) / RangeBlock);
      const __mmask16 valid = static_cast<__mmask16>((1u << blocks) - 1u);
      // The compare runs only on valid lanes, and the popcount of its mask is the number of
      // matches.
      for (int t = 0; t < RangeThresholdCount; ++t)
        found[t] += Popcount(_mm512_mask_cmple_epu32_mask(valid, sums, limits[t]));
    }
  }
  // Results are added to counts, so the caller clears them beforehand.
  for (int t = 0; t < RangeThresholdCount; ++t) counts[t] += found[t];
}

void PixelCostRowAvx512(const PixelWord* row, const CostLayout& layout, int first, int end,
                        std::uint8_t* out) {
  const __m512i colour = _mm512_set1_epi32(0x00FFFFFF);
  const __m512i ones8 = _mm512_set1_epi8(1);
  const __m512i ones16 = _mm512_set1_epi16(1);
  const __m512i cap = _mm512_set1_epi32(PixelCostCap);
  // 16 separations per chunk in 32-bit lanes; at most 256 lanes give 16 chunks, within info's 17.
  const int chunks = layout.lanes / 16;
  // Per chunk of 16 separations s0 + i: the left pixel is c - floor(s0/2) - lo(i) and the right
  // one c - floor(s0/2) + s0 + ro(i), lo(i) = floor((i + s0 % 2) / 2), ro(i) = i - lo(i).
  struct Chunk {
    int s0, half;
    __m512i leftIndex, rightIndex, separations, halves;
    __mmask16 real;  // lanes below layout.count
  };
  Chunk info[256 / 16 + 1];
  for (int k = 0; k < chunks; ++k) {
    Chunk& ch = info[k];
    ch.s0 = layout.low + 16 * k;
    ch.half = ch.s0 / 2;
    alignas(64) std::int32_t left[16], right[16], seps[16], halves[16];
    for (int i = 0; i < 16; ++i) {
      // For s0 = 5, lane 0 (s = 5) gets lo 0 and lane 1 (s = 6) gets lo 1; lo never passes 8.
      const int lo = (i + ch.s0 % 2) / 2;
      // Index into the 16 words loaded from base - 8: 8 - lo picks base - lo.
      left[i] = 8 - lo;
      // Index into the 16 words loaded from base + s0, from 0 to 8.
      right[i] = i - lo;
      seps[i] = ch.s0 + i;
      halves[i] = (ch.s0 + i) / 2;
    }
    ch.leftIndex = _mm512_load_si512(left);
    ch.rightIndex = _mm512_load_si512(right);
    ch.separations = _mm512_load_si512(seps);
    ch.halves = _mm512_load_si512(halves);
    const int real = std::clamp(layout.count - 16 * k, 0, 16);
    // Bits for lanes below count: count 20 with 32 lanes gives 0xFFFF for chunk 0 and 0xF for
    // chunk 1; a padding-only chunk gets 0.
    ch.real = static_cast<__mmask16>((1u << real) - 1u);
  }
  const __m512i lastColumn = _mm512_set1_epi32(layout.width - 1);
  for (int c = first; c < end; ++c) {
    std::uint8_t* column = out + static_cast<std::size_t>(c) * layout.lanes;
    for (int k = 0; k < chunks; ++k) {
      const Chunk& ch = info[k];
      // A chunk of padding only gets 16 zero bytes without reading the row.
      if (ch.real == 0) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(column + 16 * k), _mm_setzero_si128());
        continue;
      }
      __m512i left, right;
      const int base = c - ch.half;
      // Both 16-word loads lie inside the row.
      if (base - 8 >= 0 && base + ch.s0 + 16 <= layout.width) {
        // With every mask bit set this is a plain permute of the loaded words.
        left = _mm512_maskz_permutexvar_epi32(0xFFFF, ch.leftIndex,
                                              _mm512_loadu_si512(row + base - 8));
        right = _mm512_maskz_permutexvar_epi32(0xFFFF, ch.rightIndex,
                                               _mm512_loadu_si512(row + base + ch.s0));
      } else {
        // Near the sides: the nearest column whose pair stays inside, lane by lane.
        const __m512i upper =
            _mm512_sub_epi32(lastColumn, _mm512_sub_epi32(ch.separations, ch.halves));
        // Clamps c per lane to the columns whose pair stays inside: width 10, s = 5 turns c = 0
        // into pair (0, 5) and c = 9 into (4, 9).
        const __m512i at =
            _mm512_max_epi32(ch.halves, _mm512_min_epi32(_mm512_set1_epi32(c), upper));
        const __m512i l = _mm512_sub_epi32(at, ch.halves);
        const __m512i r = _mm512_add_epi32(l, ch.separations);
        // Padding lanes are masked off: nothing is read and their value is 0.
        left = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), ch.real, l, row, 4);
        right = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), ch.real, r, row, 4);
      }
      left = _mm512_and_si512(left, colour);
      right = _mm512_and_si512(right, colour);
      const __m512i d = _mm512_sub_epi8(_mm512_max_epu8(left, right), _mm512_min_epu8(left, right));
      // Per lane |dR| + |dG| + |dB|, the top byte being cleared, at most 765.
      __m512i sum = _mm512_madd_epi16(_mm512_maddubs_epi16(d, ones8), ones16);
      // Capped at 115 and divided by 4: 200 gives 28, 50 gives 12.
      sum = _mm512_srli_epi32(_mm512_min_epi32(sum, cap), 2);
      // Padding lanes are set to 0, as the layout requires.
      sum = _mm512_maskz_mov_epi32(ch.real, sum);
      // Each 32-bit cost, at most 28, is narrowed to a byte and the 16 bytes are stored in
      // separation order.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(column + 16 * k), _mm512_cvtepi32_epi8(sum));
    }
  }
}

void HorizontalPathsAvx512(const std::uint8_t* const costs[], std::uint16_t* const sums[], int rows,
                           const CostLayout& layout, PathPenalties penalties) {
  // Calls the same template as the AVX2 form, with Avx512Ops.
  depth_paths::HorizontalPaths<Avx512Ops>(costs, sums, rows, layout, penalties);
}

void VerticalPathStepAvx512(const std::uint8_t* costs, const CostLayout& layout,
                            PathPenalties penalties, int first, int end, bool begin, bool replace,
                            const std::uint16_t* previous, std::uint16_t* path,
                            std::uint16_t* sums) {
  depth_paths::VerticalPathStep<Avx512Ops>(costs, layout, penalties, first, end, begin, replace,
                                           previous, path, sums);
}

void BestSeparationsAvx512(const std::uint16_t* sums, const CostLayout& layout,
                           std::uint16_t* best) {
  depth_paths::BestSeparations<Avx512Ops>(sums, layout, best);
}
