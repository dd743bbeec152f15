// SPDX-License-Identifier: MIT
// The difference image with SSE2: four pixel words at a time.
#include <emmintrin.h>

#include "decode/kernels.h"
#include "decode/pixel_difference.h"

void DifferencePixelsSse2(const PixelWord* source, int width, int height, int repeat,
                          PixelWord* result) {
  const int out = width - repeat;
  // Saturating subtraction both ways gives |a - b| per byte; the channels cannot carry, and the
  // mask clears the top byte.
  const __m128i mask = _mm_set1_epi32(0x00FFFFFF);
  for (int y = 0; y < height; ++y) {
    const PixelWord* row = source + static_cast<std::size_t>(y) * width;
    PixelWord* target = result + static_cast<std::size_t>(y) * out;
    int x = 0;
    for (; x + 4 <= out; x += 4) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x + repeat));
      const __m128i d = _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(target + x), _mm_and_si128(d, mask));
    }
    for (; x < out; ++x) target[x] = ChannelDistances(row[x], row[x + repeat]);
  }
}
