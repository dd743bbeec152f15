// SPDX-License-Identifier: MIT
// The depth kernels with AVX-512BW: range block matches 64 luma bytes at a time, pixel costs 16
// separations at a time, path steps and best separations 32 separations at a time.
// GCC 12 warns about the unspecified lanes its own AVX-512 intrinsics start from
// (_mm512_undefined_epi32) once they are inlined; nothing here reads such a lane.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <utility>

#include "decode/depth_kernels.h"

#pragma GCC target("avx512f,avx512bw")

namespace {

constexpr int MaxChunks = 256 / 32 + 1;  // 32-lane chunks of a column (lanes <= 256 + padding)

inline __mmask64 ByteLanes(int remaining) {
  return remaining >= 64 ? ~static_cast<__mmask64>(0)
                         : (static_cast<__mmask64>(1) << remaining) - 1;
}

inline int Popcount(std::uint32_t mask) { return __builtin_popcount(mask); }

inline int HorizontalMin(__m512i v) {
  const __m256i half = _mm256_min_epu16(_mm512_castsi512_si256(v), _mm512_extracti64x4_epi64(v, 1));
  const __m128i quarter =
      _mm_min_epu16(_mm256_castsi256_si128(half), _mm256_extracti128_si256(half, 1));
  return _mm_cvtsi128_si32(_mm_minpos_epu16(quarter)) & 0xFFFF;
}

// The lanes of a column split into 32-lane chunks; the last may hold only 16 (a half chunk, kept
// in the low half of a register whose high half holds 0xFFFF).
struct Chunks {
  int count;                    // chunks
  bool lastHalf;                // the last chunk holds 16 lanes
  __m512i padding[MaxChunks];   // 0xFFFF in the lanes past layout.count, else 0
  __m512i firstLane;            // 0xFFFF in lane 0 of chunk 0: it has no lane below
  __m512i lastLane[MaxChunks];  // 0xFFFF in the lane of layout.count - 1: it has none above
  __m512i up, down;  // lane d takes lane d + 1 / d - 1 of the pair (a, b) in permutex2var
};

Chunks MakeChunks(const CostLayout& layout) {
  Chunks c;
  c.count = (layout.lanes + 31) / 32;
  c.lastHalf = layout.lanes % 32 != 0;
  for (int k = 0; k < c.count; ++k) {
    alignas(64) std::uint16_t pad[32], last[32];
    for (int i = 0; i < 32; ++i) {
      pad[i] = 32 * k + i >= layout.count ? 0xFFFF : 0;
      last[i] = 32 * k + i == layout.count - 1 ? 0xFFFF : 0;
    }
    c.padding[k] = _mm512_load_si512(pad);
    c.lastLane[k] = _mm512_load_si512(last);
  }
  c.firstLane = _mm512_maskz_set1_epi16(1, -1);
  alignas(64) std::uint16_t up[32], down[32];
  for (int i = 0; i < 32; ++i) {
    up[i] = static_cast<std::uint16_t>(i + 1);     // 1..31 from a, 32 = b's lane 0
    down[i] = static_cast<std::uint16_t>(i + 31);  // 31 = a's lane 31, 32.. = b's lanes 0..
  }
  c.up = _mm512_load_si512(up);
  c.down = _mm512_load_si512(down);
  return c;
}

inline bool Half(const Chunks& c, int k) { return c.lastHalf && k + 1 == c.count; }

inline __m512i LoadCosts(const std::uint8_t* costs, const Chunks& c, int k) {
  const __m256i bytes = Half(c, k)
                            ? _mm256_castsi128_si256(
                                  _mm_loadu_si128(reinterpret_cast<const __m128i*>(costs + 32 * k)))
                            : _mm256_loadu_si256(reinterpret_cast<const __m256i*>(costs + 32 * k));
  return _mm512_cvtepu8_epi16(bytes);
}

// 32 lanes from p (16 for a half chunk, the rest 0xFFFF).
inline __m512i Load(const std::uint16_t* p, const Chunks& c, int k) {
  if (Half(c, k))
    return _mm512_inserti64x4(_mm512_set1_epi16(-1),
                              _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * k)), 0);
  return _mm512_loadu_si512(p + 32 * k);
}

inline void Store(std::uint16_t* p, const Chunks& c, int k, __m512i v) {
  if (Half(c, k))
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + 32 * k), _mm512_castsi512_si256(v));
  else
    _mm512_storeu_si512(p + 32 * k, v);
}

// The rest of a step once the neighbours are known: L = C + min(prev, neighbours + P1, jump) -
// floor.
inline __m512i Finish(const std::uint8_t* costs, const Chunks& c, int k, __m512i prev,
                      __m512i above, __m512i below, __m512i small, __m512i jump, __m512i floor) {
  __m512i best = _mm512_adds_epu16(_mm512_min_epu16(above, below), small);
  best = _mm512_min_epu16(_mm512_min_epu16(best, prev), jump);
  const __m512i l = _mm512_sub_epi16(_mm512_add_epi16(LoadCosts(costs, c, k), best), floor);
  return _mm512_or_si512(l, c.padding[k]);
}

// One path step with the previous column in registers; returns the minimum of out.
template <int N>
inline int Step(const std::uint8_t* costs, const __m512i* prev, int prevMin, const Chunks& c,
                __m512i small, __m512i large, __m512i* out) {
  const __m512i ones = _mm512_set1_epi16(-1);
  const __m512i floor = _mm512_set1_epi16(static_cast<short>(prevMin));
  const __m512i jump = _mm512_adds_epu16(floor, large);
  __m512i lowest = ones;
  for (int k = 0; k < N; ++k) {
    const __m512i next = k + 1 < N ? prev[k + 1] : ones;
    const __m512i before = k > 0 ? prev[k - 1] : ones;
    const __m512i above = _mm512_permutex2var_epi16(prev[k], c.up, next);
    const __m512i below = _mm512_permutex2var_epi16(before, c.down, prev[k]);
    out[k] = Finish(costs, c, k, prev[k], above, below, small, jump, floor);
    lowest = _mm512_min_epu16(lowest, out[k]);
  }
  return HorizontalMin(lowest);
}

template <int N>
inline int Begin(const std::uint8_t* costs, const Chunks& c, __m512i* out) {
  __m512i lowest = _mm512_set1_epi16(-1);
  for (int k = 0; k < N; ++k) {
    out[k] = _mm512_or_si512(LoadCosts(costs, c, k), c.padding[k]);
    lowest = _mm512_min_epu16(lowest, out[k]);
  }
  return HorizontalMin(lowest);
}

// Path steps with the column's chunks counted at compile time, so that they stay in registers.
template <int N>
void AlongRows(const Chunks& c, const std::uint8_t* const costs[], std::uint16_t* const sums[],
               int rows, const CostLayout& layout, PathPenalties penalties) {
  const __m512i small = _mm512_set1_epi16(static_cast<short>(penalties.small));
  const __m512i large = _mm512_set1_epi16(static_cast<short>(penalties.large));
  const std::size_t lanes = static_cast<std::size_t>(layout.lanes);
  // Left to right and right to left, on each row, side by side: independent chains keep the core
  // busy while each waits for its last column's minimum.
  constexpr int Ways = 2 * HorizontalRowsMax;
  __m512i a[Ways][N], b[Ways][N];
  __m512i* prev[Ways];
  __m512i* here[Ways];
  int prevMin[Ways] = {};
  for (int way = 0; way < Ways; ++way) {
    prev[way] = a[way];
    here[way] = b[way];
  }
  const int ways = 2 * rows;
  for (int i = 0; i < layout.width; ++i) {
    for (int way = 0; way < ways; ++way) {
      const int col = way % 2 == 0 ? i : layout.width - 1 - i;
      const std::uint8_t* cost = costs[way / 2] + col * lanes;
      const int lowest = i == 0
                             ? Begin<N>(cost, c, here[way])
                             : Step<N>(cost, prev[way], prevMin[way], c, small, large, here[way]);
      std::uint16_t* sum = sums[way / 2] + col * lanes;
      for (int k = 0; k < N; ++k) Store(sum, c, k, _mm512_add_epi16(Load(sum, c, k), here[way][k]));
      std::swap(prev[way], here[way]);
      prevMin[way] = lowest;
    }
  }
}

template <int N>
void DownColumns(const Chunks& c, const std::uint8_t* costs, const CostLayout& layout,
                 PathPenalties penalties, int first, int end, bool begin, bool replace,
                 const std::uint16_t* previous, std::uint16_t* path, std::uint16_t* sums) {
  const __m512i small = _mm512_set1_epi16(static_cast<short>(penalties.small));
  const __m512i large = _mm512_set1_epi16(static_cast<short>(penalties.large));
  const std::size_t lanes = static_cast<std::size_t>(layout.lanes);
  __m512i prev[N], here[N];
  for (int col = first; col < end; ++col) {
    const std::uint16_t* state = previous + col * lanes;
    std::uint16_t* out = path + col * lanes;
    const std::uint8_t* cost = costs + col * lanes;
    if (begin) {
      Begin<N>(cost, c, here);
    } else {
      // The neighbours come straight from memory one lane to each side; the first separation
      // has none below and the last none above (what memory holds there belongs to the columns
      // beside, or is padding).
      __m512i lowest = _mm512_set1_epi16(-1);
      for (int k = 0; k < N; ++k) {
        prev[k] = Load(state, c, k);
        lowest = _mm512_min_epu16(lowest, prev[k]);
      }
      const __m512i floor = _mm512_set1_epi16(static_cast<short>(HorizontalMin(lowest)));
      const __m512i jump = _mm512_adds_epu16(floor, large);
      for (int k = 0; k < N; ++k) {
        const __m512i above = _mm512_or_si512(Load(state + 1, c, k), c.lastLane[k]);
        __m512i below = Load(state - 1, c, k);
        if (k == 0) below = _mm512_or_si512(below, c.firstLane);
        here[k] = Finish(cost, c, k, prev[k], above, below, small, jump, floor);
      }
    }
    std::uint16_t* sum = sums + col * lanes;
    for (int k = 0; k < N; ++k) {
      Store(out, c, k, here[k]);
      Store(sum, c, k, replace ? here[k] : _mm512_add_epi16(Load(sum, c, k), here[k]));
    }
  }
}

// The forms above for every number of chunks a column can have, chosen by that number.
template <std::size_t... I>
constexpr auto AlongRowsForms(std::index_sequence<I...>) {
  return std::array{&AlongRows<static_cast<int>(I) + 1>...};
}
template <std::size_t... I>
constexpr auto DownColumnsForms(std::index_sequence<I...>) {
  return std::array{&DownColumns<static_cast<int>(I) + 1>...};
}
constexpr auto AlongRowsFor = AlongRowsForms(std::make_index_sequence<MaxChunks>{});
constexpr auto DownColumnsFor = DownColumnsForms(std::make_index_sequence<MaxChunks>{});

}  // namespace

void CountRangeMatchesAvx512(const std::uint8_t* luma, int width, int height, int shift,
                             int rowStep, std::int64_t counts[RangeThresholdCount]) {
  const int blocksAcross = (width - shift) / RangeBlock;
  const int span = blocksAcross * RangeBlock;  // pixels of whole blocks
  const __m512i ones8 = _mm512_set1_epi8(1);
  const __m512i ones16 = _mm512_set1_epi16(1);
  __m512i limits[RangeThresholdCount];
  for (int t = 0; t < RangeThresholdCount; ++t)
    limits[t] = _mm512_set1_epi32(RangeBlock * RangeBlock * RangeThresholds[t]);
  std::int64_t found[RangeThresholdCount] = {};
  for (int y = 0; y + RangeBlock <= height; y += RangeBlock * rowStep) {
    for (int x = 0; x < span; x += 64) {
      const __mmask64 m = ByteLanes(span - x);
      __m512i sums = _mm512_setzero_si512();
      for (int r = 0; r < RangeBlock; ++r) {
        const std::uint8_t* row = luma + static_cast<std::size_t>(y + r) * width + x;
        const __m512i a = _mm512_maskz_loadu_epi8(m, row);
        const __m512i b = _mm512_maskz_loadu_epi8(m, row + shift);
        const __m512i d = _mm512_sub_epi8(_mm512_max_epu8(a, b), _mm512_min_epu8(a, b));
        sums = _mm512_add_epi32(sums, _mm512_madd_epi16(_mm512_maddubs_epi16(d, ones8), ones16));
      }
      const int blocks = std::min(16, (span - x) / RangeBlock);
      const __mmask16 valid = static_cast<__mmask16>((1u << blocks) - 1u);
      for (int t = 0; t < RangeThresholdCount; ++t)
        found[t] += Popcount(_mm512_mask_cmple_epu32_mask(valid, sums, limits[t]));
    }
  }
  for (int t = 0; t < RangeThresholdCount; ++t) counts[t] += found[t];
}

void PixelCostRowAvx512(const PixelWord* row, const CostLayout& layout, int first, int end,
                        std::uint8_t* out) {
  const __m512i colour = _mm512_set1_epi32(0x00FFFFFF);
  const __m512i ones8 = _mm512_set1_epi8(1);
  const __m512i ones16 = _mm512_set1_epi16(1);
  const __m512i cap = _mm512_set1_epi32(PixelCostCap);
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
      const int lo = (i + ch.s0 % 2) / 2;
      left[i] = 8 - lo;
      right[i] = i - lo;
      seps[i] = ch.s0 + i;
      halves[i] = (ch.s0 + i) / 2;
    }
    ch.leftIndex = _mm512_load_si512(left);
    ch.rightIndex = _mm512_load_si512(right);
    ch.separations = _mm512_load_si512(seps);
    ch.halves = _mm512_load_si512(halves);
    const int real = std::clamp(layout.count - 16 * k, 0, 16);
    ch.real = static_cast<__mmask16>((1u << real) - 1u);
  }
  const __m512i lastColumn = _mm512_set1_epi32(layout.width - 1);
  for (int c = first; c < end; ++c) {
    std::uint8_t* column = out + static_cast<std::size_t>(c) * layout.lanes;
    for (int k = 0; k < chunks; ++k) {
      const Chunk& ch = info[k];
      if (ch.real == 0) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(column + 16 * k), _mm_setzero_si128());
        continue;
      }
      __m512i left, right;
      const int base = c - ch.half;
      if (base - 8 >= 0 && base + ch.s0 + 16 <= layout.width) {
        left = _mm512_maskz_permutexvar_epi32(0xFFFF, ch.leftIndex,
                                              _mm512_loadu_si512(row + base - 8));
        right = _mm512_maskz_permutexvar_epi32(0xFFFF, ch.rightIndex,
                                               _mm512_loadu_si512(row + base + ch.s0));
      } else {
        // Near the sides: the nearest column whose pair stays inside, lane by lane.
        const __m512i upper =
            _mm512_sub_epi32(lastColumn, _mm512_sub_epi32(ch.separations, ch.halves));
        const __m512i at =
            _mm512_max_epi32(ch.halves, _mm512_min_epi32(_mm512_set1_epi32(c), upper));
        const __m512i l = _mm512_sub_epi32(at, ch.halves);
        const __m512i r = _mm512_add_epi32(l, ch.separations);
        left = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), ch.real, l, row, 4);
        right = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), ch.real, r, row, 4);
      }
      left = _mm512_and_si512(left, colour);
      right = _mm512_and_si512(right, colour);
      const __m512i d = _mm512_sub_epi8(_mm512_max_epu8(left, right), _mm512_min_epu8(left, right));
      __m512i sum = _mm512_madd_epi16(_mm512_maddubs_epi16(d, ones8), ones16);
      sum = _mm512_srli_epi32(_mm512_min_epi32(sum, cap), 2);
      sum = _mm512_maskz_mov_epi32(ch.real, sum);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(column + 16 * k), _mm512_cvtepi32_epi8(sum));
    }
  }
}

void HorizontalPathsAvx512(const std::uint8_t* const costs[], std::uint16_t* const sums[], int rows,
                           const CostLayout& layout, PathPenalties penalties) {
  const Chunks c = MakeChunks(layout);
  AlongRowsFor[c.count - 1](c, costs, sums, rows, layout, penalties);
}

void VerticalPathStepAvx512(const std::uint8_t* costs, const CostLayout& layout,
                            PathPenalties penalties, int first, int end, bool begin, bool replace,
                            const std::uint16_t* previous, std::uint16_t* path,
                            std::uint16_t* sums) {
  const Chunks c = MakeChunks(layout);
  DownColumnsFor[c.count - 1](c, costs, layout, penalties, first, end, begin, replace, previous,
                              path, sums);
}

void BestSeparationsAvx512(const std::uint16_t* sums, const CostLayout& layout,
                           std::uint16_t* best) {
  const Chunks c = MakeChunks(layout);
  const std::size_t lanes = static_cast<std::size_t>(layout.lanes);
  __m512i v[MaxChunks];
  for (int col = 0; col < layout.width; ++col) {
    const std::uint16_t* sum = sums + col * lanes;
    __m512i lowest = _mm512_set1_epi16(-1);
    for (int k = 0; k < c.count; ++k) {
      v[k] = _mm512_or_si512(Load(sum, c, k), c.padding[k]);
      lowest = _mm512_min_epu16(lowest, v[k]);
    }
    const __m512i target = _mm512_set1_epi16(static_cast<short>(HorizontalMin(lowest)));
    for (int k = 0; k < c.count; ++k) {
      const __mmask32 hit = _mm512_cmpeq_epi16_mask(v[k], target);
      if (hit != 0) {
        best[col] = static_cast<std::uint16_t>(32 * k + __builtin_ctz(hit));
        break;
      }
    }
  }
}
