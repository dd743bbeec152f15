// SPDX-License-Identifier: MIT
// Row difference sums with AVX2: PSADBW on eight masked pixel words at a time.
#include <immintrin.h>

#include "decode/kernels.h"
// Before the pragma: its inline functions are shared with every other file and must not be built
// for AVX2 here.
#include "decode/pixel_difference.h"

#pragma GCC target("avx2")

// After the pragma: the shared row sums are built for AVX2 here.
#include "decode/search_kernel_rows.h"

namespace {

struct Avx2 {
  using Register = __m256i;
  static constexpr int Lanes = 8;
  static Register Zero() { return _mm256_setzero_si256(); }
  static Register Load(const PixelWord* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  }
  static Register AddSad(Register acc, Register a, Register b) {
    return _mm256_add_epi64(acc, _mm256_sad_epu8(a, b));
  }
  static std::int64_t Sum(Register v) {
    const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    // Through memory rather than _mm_cvtsi128_si64, which 32-bit targets lack.
    std::int64_t lanes[2];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), s);
    return lanes[0] + lanes[1];
  }
};

}  // namespace

void AddRowSumsAvx2(const PixelWord* row, int width, int firstShift, int count,
                    std::int64_t* sums) {
  AddRowSumsWith<Avx2>(row, width, firstShift, count, sums);
}
