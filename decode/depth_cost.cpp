// SPDX-License-Identifier: MIT
// Matching cost on the hidden grid: the scalar reference of the pixel costs and the run-time choice
// of the vector forms.
#include <algorithm>
#include <cstdlib>

#include "decode/depth_kernels.h"

namespace {

// Sums the absolute differences of the three low bytes (the top byte is ignored), caps the sum at
// PixelCostCap and divides by 4. Example: 0x102030 against 0x0F2232 gives 1 + 2 + 2 = 5, then 5 >>
// 2 = 1.
inline int PixelCost(PixelWord p, PixelWord q) {
  const int sum = std::abs(static_cast<int>(p >> 16 & 255) - static_cast<int>(q >> 16 & 255)) +
                  std::abs(static_cast<int>(p >> 8 & 255) - static_cast<int>(q >> 8 & 255)) +
                  std::abs(static_cast<int>(p & 255) - static_cast<int>(q & 255));
  return std::min(sum, PixelCostCap) >> 2;
}

}  // namespace

// Rounds up to a multiple of 16: 17 gives 32, 16 gives 16.
int CostLanes(int count) { return (count + 15) / 16 * 16; }

void PixelCostRow(DepthKernel kernel, const PixelWord* row, const CostLayout& layout, int first,
                  int end, std::uint8_t* out) {
  switch (kernel) {
    case DepthKernel::Avx512:
      PixelCostRowAvx512(row, layout, first, end, out);
      return;
    case DepthKernel::Avx2:
      PixelCostRowAvx2(row, layout, first, end, out);
      return;
    case DepthKernel::Scalar:
      break;
  }
  for (int c = first; c < end; ++c) {
    std::uint8_t* column = out + static_cast<std::size_t>(c) * layout.lanes;
    for (int d = 0; d < layout.lanes; ++d) {
      if (d >= layout.count) {
        // Lanes beyond count cost nothing.
        column[d] = 0;
        continue;
      }
      const int s = layout.low + d;
      const int half = s / 2;
      // The clamp keeps both pixels of the pair inside the row, so edge columns reuse the nearest
      // whole pair. Example: width 100, s = 9, half = 4, c = 99 gives at = 94 and the pair (90,
      // 99).
      const int at = std::clamp(c, half, layout.width - 1 - (s - half));
      column[d] = static_cast<std::uint8_t>(PixelCost(row[at - half], row[at - half + s]));
    }
  }
}
