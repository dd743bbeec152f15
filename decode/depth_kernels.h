// SPDX-License-Identifier: MIT
// The depth engine's kernels: pure functions over rows, each with a scalar reference and vector
// forms that give the same results bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "decode/depth.h"
#include "decode/pixel_buffer.h"

// ---------------------------------------------------------------------------------------------
// Range: how many 4 x 4 blocks of the luma plane match their partner a shift to the right.

constexpr int RangeBlock = 4;           // blocks are RangeBlock x RangeBlock pixels
constexpr int RangeThresholdCount = 5;  // mean luma differences per pixel that count as a match
constexpr int RangeThresholds[RangeThresholdCount] = {3, 6, 12, 24, 48};

// The luma the range works on: (R + 2G + B + 2) / 4 of every word.
void LumaPlane(const PixelWord* pixels, std::int64_t count, std::uint8_t* luma);

// For one shift: over every rowStep-th block row (rows 4k..4k+3 for 4k + 3 < height, k a multiple
// of rowStep) and every block (columns 4j..4j+3 with 4j + 3 + shift < width), the sum of
// |luma(x) - luma(x + shift)| over the block's 16 pixels; counts[t] gains the number of blocks
// whose sum is at most 16 x threshold t.
void CountRangeMatches(DepthKernel kernel, const std::uint8_t* luma, int width, int height,
                       int shift, int rowStep, std::int64_t counts[RangeThresholdCount]);
void CountRangeMatchesAvx2(const std::uint8_t* luma, int width, int height, int shift, int rowStep,
                           std::int64_t counts[RangeThresholdCount]);
void CountRangeMatchesAvx512(const std::uint8_t* luma, int width, int height, int shift,
                             int rowStep, std::int64_t counts[RangeThresholdCount]);

// ---------------------------------------------------------------------------------------------
// Matching cost on the hidden grid. Costs are bytes: a pixel's cost is
// min(|dR| + |dG| + |dB|, PixelCostCap) / 4 (0..28), the window's the sum over 3 x 3 pixels
// (0..252), and a separation whose pair leaves the picture costs InvalidCost.

constexpr int PixelCostCap = 115;
constexpr int PixelCostMax = PixelCostCap >> 2;  // 28
constexpr std::uint8_t InvalidCost = 255;

// The layout of a row of costs or sums: `lanes` entries per column (separations low.. low+count-1
// first, then padding up to a multiple of 16).
struct CostLayout {
  int width;  // columns
  int low;    // the first separation
  int count;  // separations
  int lanes;  // entries per column
};

int CostLanes(int count);          // count rounded up to a multiple of 16
constexpr int MaximumLanes = 256;  // the most lanes a layout may have

// Pixel costs of one row for columns [first, end): out[c * lanes + d] is the cost of the pair
// (c - floor(s/2), c - floor(s/2) + s), s = low + d; where that pair leaves the row, the cost of
// the nearest column whose pair stays inside (the row's first or last pair at that separation);
// padding lanes get 0. `row` holds the row's `width` words.
void PixelCostRow(DepthKernel kernel, const PixelWord* row, const CostLayout& layout, int first,
                  int end, std::uint8_t* out);
void PixelCostRowAvx2(const PixelWord* row, const CostLayout& layout, int first, int end,
                      std::uint8_t* out);
void PixelCostRowAvx512(const PixelWord* row, const CostLayout& layout, int first, int end,
                        std::uint8_t* out);

// ---------------------------------------------------------------------------------------------
// Aggregation along paths (semi-global matching). A path's cost at a column:
//   L(d) = C(d) + min(Lp(d), Lp(d-1) + P1, Lp(d+1) + P1, min Lp + P2) - min Lp,
// Lp the path's previous column; L = C where the path begins. Padding lanes hold 0xFFFF.

struct PathPenalties {
  int small;  // P1: the separation changes by one
  int large;  // P2: it jumps
};

// Along a row, both ways: sums[c * lanes + d] gains L_left-to-right + L_right-to-left, for one
// row or two (rows 1 or 2: costs[r] and sums[r] are row r's; two rows side by side keep more of
// the core busy, the four paths being independent).
constexpr int HorizontalRowsMax = 2;
void HorizontalPaths(DepthKernel kernel, const std::uint8_t* const costs[],
                     std::uint16_t* const sums[], int rows, const CostLayout& layout,
                     PathPenalties penalties);
void HorizontalPathsAvx2(const std::uint8_t* const costs[], std::uint16_t* const sums[], int rows,
                         const CostLayout& layout, PathPenalties penalties);
void HorizontalPathsAvx512(const std::uint8_t* const costs[], std::uint16_t* const sums[], int rows,
                           const CostLayout& layout, PathPenalties penalties);

// One step of a vertical path over columns [first, end): previous (lanes per column) holds the
// previous row's L, path gets this row's (unless begin: the path starts at this row and previous
// is not read); sums gains L, or with replace is set to it. previous[-1] and
// previous[width x lanes] must exist (they are read and not used).
void VerticalPathStep(DepthKernel kernel, const std::uint8_t* costs, const CostLayout& layout,
                      PathPenalties penalties, int first, int end, bool begin, bool replace,
                      const std::uint16_t* previous, std::uint16_t* path, std::uint16_t* sums);
void VerticalPathStepAvx2(const std::uint8_t* costs, const CostLayout& layout,
                          PathPenalties penalties, int first, int end, bool begin, bool replace,
                          const std::uint16_t* previous, std::uint16_t* path, std::uint16_t* sums);
void VerticalPathStepAvx512(const std::uint8_t* costs, const CostLayout& layout,
                            PathPenalties penalties, int first, int end, bool begin, bool replace,
                            const std::uint16_t* previous, std::uint16_t* path,
                            std::uint16_t* sums);

// For every column: best[c] = the first d of the smallest sums[c * lanes + d], d < count.
void BestSeparations(DepthKernel kernel, const std::uint16_t* sums, const CostLayout& layout,
                     std::uint16_t* best);
void BestSeparationsAvx2(const std::uint16_t* sums, const CostLayout& layout, std::uint16_t* best);
void BestSeparationsAvx512(const std::uint16_t* sums, const CostLayout& layout,
                           std::uint16_t* best);
