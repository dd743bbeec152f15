// SPDX-License-Identifier: MIT
// Semi-global aggregation of the matching costs: the scalar reference of the path steps and of the
// choice of the best separation, and the run-time choice of the vector forms.
#include <algorithm>
#include <vector>

#include "decode/depth_kernels.h"

namespace {

// Lanes from layout.count up to layout.lanes of every path row are set to this largest 16-bit
// value; the scalar path steps and the best-separation choice read only the first count lanes.
constexpr std::uint16_t Padding = 0xFFFF;

// One step of a path: from the previous column's L (prev, min prevMin) to this one's.
void PathStep(const std::uint8_t* costs, const std::uint16_t* prev, int prevMin,
              const CostLayout& layout, PathPenalties penalties, std::uint16_t* out) {
  // Each lane keeps the smallest of staying at d, stepping one lane for penalties.small, or
  // jumping from any lane for penalties.large, then subtracts prevMin. Since best never exceeds
  // prevMin + large, out stays within costs[d] + large. Example: prev = {5, 3, 9}, prevMin = 3,
  // small = 2, large = 8, costs[0] = 10: best = min(5, 11, 3 + 2) = 5, out[0] = 10 + 5 - 3 = 12.
  for (int d = 0; d < layout.count; ++d) {
    int best = std::min(static_cast<int>(prev[d]), prevMin + penalties.large);
    if (d > 0) best = std::min(best, prev[d - 1] + penalties.small);
    if (d + 1 < layout.count) best = std::min(best, prev[d + 1] + penalties.small);
    out[d] = static_cast<std::uint16_t>(costs[d] + best - prevMin);
  }
  std::fill(out + layout.count, out + layout.lanes, Padding);
}

void PathBegin(const std::uint8_t* costs, const CostLayout& layout, std::uint16_t* out) {
  for (int d = 0; d < layout.count; ++d) out[d] = costs[d];
  std::fill(out + layout.count, out + layout.lanes, Padding);
}

int Smallest(const std::uint16_t* values, int count) {
  return *std::min_element(values, values + count);
}

}  // namespace

void HorizontalPaths(DepthKernel kernel, const std::uint8_t* const costs[],
                     std::uint16_t* const sums[], int rows, const CostLayout& layout,
                     PathPenalties penalties) {
  switch (kernel) {
    case DepthKernel::Avx512:
      HorizontalPathsAvx512(costs, sums, rows, layout, penalties);
      return;
    case DepthKernel::Avx2:
      HorizontalPathsAvx2(costs, sums, rows, layout, penalties);
      return;
    case DepthKernel::Scalar:
      break;
  }
  const std::size_t lanes = static_cast<std::size_t>(layout.lanes);
  // Two rows of path values swap each column, so one holds the previous column's L and the other
  // the new one; layout.lanes must not exceed MaximumLanes.
  std::uint16_t first[MaximumLanes], second[MaximumLanes];
  for (int r = 0; r < rows; ++r) {
    std::uint16_t* prev = first;
    std::uint16_t* here = second;
    // Pass 0 runs left to right and pass 1 right to left. Each pass restarts with PathBegin at its
    // first column and adds its L into sums, so the caller's sums are added to, not replaced.
    for (int pass = 0; pass < 2; ++pass) {
      for (int i = 0; i < layout.width; ++i) {
        const int c = pass == 0 ? i : layout.width - 1 - i;
        const std::uint8_t* cost = costs[r] + c * lanes;
        if (i == 0) {
          PathBegin(cost, layout, here);
        } else {
          PathStep(cost, prev, Smallest(prev, layout.count), layout, penalties, here);
        }
        std::uint16_t* sum = sums[r] + c * lanes;
        for (int d = 0; d < layout.count; ++d)
          sum[d] = static_cast<std::uint16_t>(sum[d] + here[d]);
        std::swap(prev, here);
      }
    }
  }
}

// Works on one row of a vertical path for columns [first, end). With begin set, a path starts from
// the costs alone and previous is not read. With replace set, the row's sums start from this path
// instead of being added to.
void VerticalPathStep(DepthKernel kernel, const std::uint8_t* costs, const CostLayout& layout,
                      PathPenalties penalties, int first, int end, bool begin, bool replace,
                      const std::uint16_t* previous, std::uint16_t* path, std::uint16_t* sums) {
  switch (kernel) {
    case DepthKernel::Avx512:
      VerticalPathStepAvx512(costs, layout, penalties, first, end, begin, replace, previous, path,
                             sums);
      return;
    case DepthKernel::Avx2:
      VerticalPathStepAvx2(costs, layout, penalties, first, end, begin, replace, previous, path,
                           sums);
      return;
    case DepthKernel::Scalar:
      break;
  }
  const std::size_t lanes = static_cast<std::size_t>(layout.lanes);
  for (int c = first; c < end; ++c) {
    std::uint16_t* here = path + c * lanes;
    if (begin) {
      PathBegin(costs + c * lanes, layout, here);
    } else {
      const std::uint16_t* before = previous + c * lanes;
      PathStep(costs + c * lanes, before, Smallest(before, layout.count), layout, penalties, here);
    }
    std::uint16_t* sum = sums + c * lanes;
    for (int d = 0; d < layout.count; ++d)
      sum[d] = static_cast<std::uint16_t>((replace ? 0 : sum[d]) + here[d]);
  }
}

void BestSeparations(DepthKernel kernel, const std::uint16_t* sums, const CostLayout& layout,
                     std::uint16_t* best) {
  switch (kernel) {
    case DepthKernel::Avx512:
      BestSeparationsAvx512(sums, layout, best);
      return;
    case DepthKernel::Avx2:
      BestSeparationsAvx2(sums, layout, best);
      return;
    case DepthKernel::Scalar:
      break;
  }
  for (int c = 0; c < layout.width; ++c) {
    const std::uint16_t* sum = sums + static_cast<std::size_t>(c) * layout.lanes;
    // Stores the lane index of the first smallest sum, so a tie goes to the lowest index. The
    // separation is layout.low plus that index, as PixelCostRow lays the lanes out.
    best[c] = static_cast<std::uint16_t>(std::min_element(sum, sum + layout.count) - sum);
  }
}
