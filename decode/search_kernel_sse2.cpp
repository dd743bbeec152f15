// SPDX-License-Identifier: MIT
// Row difference sums with SSE2: PSADBW on four masked pixel words at a time.
#include <emmintrin.h>

#include "decode/kernels.h"
#include "decode/search_kernel_rows.h"

namespace {

struct Sse2 {
  using Register = __m128i;
  static constexpr int Lanes = 4;
  static Register Zero() { return _mm_setzero_si128(); }
  static Register Load(const PixelWord* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  }
  static Register AddSad(Register acc, Register a, Register b) {
    return _mm_add_epi64(acc, _mm_sad_epu8(a, b));
  }
  static std::int64_t Sum(Register v) {
    // Through memory rather than _mm_cvtsi128_si64, which 32-bit targets lack.
    std::int64_t lanes[2];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), v);
    return lanes[0] + lanes[1];
  }
};

}  // namespace

void AddRowSumsSse2(const PixelWord* row, int width, int firstShift, int count,
                    std::int64_t* sums) {
  AddRowSumsWith<Sse2>(row, width, firstShift, count, sums);
}
