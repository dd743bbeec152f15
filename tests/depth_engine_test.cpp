// SPDX-License-Identifier: MIT
// The depth engine: every vector kernel against the scalar reference, the whole engine the same on
// every kernel, thread count and block size, exact on a stereogram whose depth is known, and the
// pictures it must refuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "decode/depth.h"
#include "decode/depth_kernels.h"
#include "support/dot_stereogram.h"
#include "support/test_support.h"

namespace {

std::vector<DepthKernel> VectorKernels() {
  std::vector<DepthKernel> kernels;
  for (DepthKernel k : DepthKernels)
    if (k != DepthKernel::Scalar && DepthKernelAvailable(k)) kernels.push_back(k);
  return kernels;
}

std::vector<DepthKernel> AllKernels() {
  std::vector<DepthKernel> kernels = VectorKernels();
  kernels.insert(kernels.begin(), DepthKernel::Scalar);
  return kernels;
}

// Random pixels from a few colours, so that equal pairs (cost 0) occur as well as large ones.
std::vector<PixelWord> RandomRow(int width, std::mt19937& random) {
  std::vector<PixelWord> row(static_cast<std::size_t>(width));
  for (PixelWord& p : row) p = (random() % 4 == 0) ? 0xFF102030u : random();
  return row;
}

// The layouts the kernels meet: separations in one chunk or several, a full last chunk or a half
// one, the padding lane alone; pictures narrower than a vector and a few columns wide.
struct LayoutCase {
  int width, low, count;
};
constexpr LayoutCase Layouts[] = {
    {40, 8, 1},    {97, 8, 15},   {200, 30, 16},   {333, 40, 31},   {300, 50, 32},
    {640, 97, 33}, {500, 60, 47}, {1024, 100, 64}, {700, 150, 100},
};

CostLayout MakeLayout(const LayoutCase& c) {
  return CostLayout{c.width, c.low, c.count, CostLanes(c.count)};
}

// Compares the lanes that mean something (below count) of two rows of `lanes`-wide columns.
template <typename T>
void ExpectSameLanes(const std::vector<T>& expected, const std::vector<T>& actual,
                     const CostLayout& layout, const std::string& what) {
  for (int c = 0; c < layout.width; ++c)
    for (int d = 0; d < layout.count; ++d) {
      const std::size_t i = static_cast<std::size_t>(c) * layout.lanes + d;
      ASSERT_EQ(expected[i], actual[i])
          << what << " column " << c << " separation " << layout.low + d;
    }
}

TEST(DepthKernels, RangeMatchCountsAgreeWithScalar) {
  std::mt19937 random(3);
  for (const auto& [width, height] : {std::pair{64, 8}, {131, 13}, {400, 37}, {1001, 20}}) {
    std::vector<std::uint8_t> luma(static_cast<std::size_t>(width) * height);
    for (auto& v : luma) v = static_cast<std::uint8_t>(random() % 3 == 0 ? 128 : random() % 80);
    for (int shift : {8, 9, 31, width / 2}) {
      for (int step : {1, 3}) {
        std::int64_t expected[RangeThresholdCount] = {};
        CountRangeMatches(DepthKernel::Scalar, luma.data(), width, height, shift, step, expected);
        for (DepthKernel k : VectorKernels()) {
          std::int64_t actual[RangeThresholdCount] = {};
          CountRangeMatches(k, luma.data(), width, height, shift, step, actual);
          for (int t = 0; t < RangeThresholdCount; ++t)
            EXPECT_EQ(expected[t], actual[t])
                << DepthKernelName(k) << " " << width << "x" << height << " shift " << shift
                << " every " << step << " block rows, threshold " << t;
        }
      }
    }
  }
}

TEST(DepthKernels, PixelCostsAgreeWithScalar) {
  std::mt19937 random(5);
  for (const LayoutCase& c : Layouts) {
    const CostLayout layout = MakeLayout(c);
    const std::vector<PixelWord> row = RandomRow(layout.width, random);
    // The whole row, and a piece of it as a band of columns is made.
    for (const auto& [first, end] :
         {std::pair{0, layout.width}, {layout.width / 3, layout.width / 2 + 1}}) {
      std::vector<std::uint8_t> expected(static_cast<std::size_t>(layout.width) * layout.lanes, 7);
      PixelCostRow(DepthKernel::Scalar, row.data(), layout, first, end, expected.data());
      for (DepthKernel k : VectorKernels()) {
        std::vector<std::uint8_t> actual(expected.size(), 7);
        PixelCostRow(k, row.data(), layout, first, end, actual.data());
        // Columns outside [first, end) stay as they were; inside, padding lanes are 0 too.
        EXPECT_EQ(expected, actual) << DepthKernelName(k) << " layout " << c.width << "/" << c.low
                                    << "/" << c.count << " columns " << first << ".." << end;
      }
    }
  }
}

// Window-like costs: mostly small, some InvalidCost runs at the ends as the engine makes them.
std::vector<std::uint8_t> RandomCosts(const CostLayout& layout, std::mt19937& random) {
  std::vector<std::uint8_t> costs(static_cast<std::size_t>(layout.width) * layout.lanes);
  for (int c = 0; c < layout.width; ++c)
    for (int d = 0; d < layout.lanes; ++d) {
      const bool invalid = d >= layout.count || (c < 3 && d > layout.count / 2);
      costs[static_cast<std::size_t>(c) * layout.lanes + d] =
          invalid ? InvalidCost : static_cast<std::uint8_t>(random() % 253);
    }
  return costs;
}

TEST(DepthKernels, PathsAndBestSeparationsAgreeWithScalar) {
  std::mt19937 random(7);
  const PathPenalties penalties{18, 400};
  for (const LayoutCase& c : Layouts) {
    const CostLayout layout = MakeLayout(c);
    const std::size_t cells = static_cast<std::size_t>(layout.width) * layout.lanes;
    const std::vector<std::uint8_t> costs1 = RandomCosts(layout, random);
    const std::vector<std::uint8_t> costs2 = RandomCosts(layout, random);
    std::vector<std::uint16_t> startSums(cells);
    for (auto& v : startSums) v = static_cast<std::uint16_t>(random() % 3000);

    // Two rows of a vertical path: it begins and adds to the sums, then steps over a band of
    // columns (or all) and writes the sums; the guard lanes hold what the path's last rows did.
    auto vertical = [&](DepthKernel k, int first, int end) {
      std::vector<std::uint16_t> a(cells + 2, 0x1234), b(cells + 2, 0x1234);
      std::vector<std::uint16_t> sums = startSums;
      VerticalPathStep(k, costs1.data(), layout, penalties, 0, layout.width, true, false, nullptr,
                       a.data() + 1, sums.data());
      VerticalPathStep(k, costs2.data(), layout, penalties, first, end, false, true, a.data() + 1,
                       b.data() + 1, sums.data());
      return std::pair{b, sums};
    };
    const int bandFirst = layout.width / 4, bandEnd = layout.width / 4 + 17;
    const auto [pathFull, sumsFull] = vertical(DepthKernel::Scalar, 0, layout.width);
    const auto [pathBand, sumsBand] = vertical(DepthKernel::Scalar, bandFirst, bandEnd);
    // Two rows along at once (their sums one after the other in one block), and one alone.
    auto alongRows = [&](DepthKernel k, int rows) {
      std::vector<std::uint16_t> both(2 * cells);
      std::copy(startSums.begin(), startSums.end(), both.begin());
      std::copy(startSums.rbegin(), startSums.rend(),
                both.begin() + static_cast<std::ptrdiff_t>(cells));
      const std::uint8_t* rowCosts[2] = {costs1.data(), costs2.data()};
      std::uint16_t* const rowSums[2] = {both.data(), both.data() + cells};
      HorizontalPaths(k, rowCosts, rowSums, rows, layout, penalties);
      return both;
    };
    const std::vector<std::uint16_t> pairSums = alongRows(DepthKernel::Scalar, 2);
    const std::vector<std::uint16_t> sumsRow(pairSums.begin(),
                                             pairSums.begin() + static_cast<std::ptrdiff_t>(cells));
    std::vector<std::uint16_t> best(static_cast<std::size_t>(layout.width));
    BestSeparations(DepthKernel::Scalar, sumsRow.data(), layout, best.data());

    for (DepthKernel k : VectorKernels()) {
      const std::string what = std::string(DepthKernelName(k)) + " layout " +
                               std::to_string(c.width) + "/" + std::to_string(c.low) + "/" +
                               std::to_string(c.count);
      const auto [p1, s1] = vertical(k, 0, layout.width);
      ExpectSameLanes(std::vector<std::uint16_t>(pathFull.begin() + 1, pathFull.end() - 1),
                      std::vector<std::uint16_t>(p1.begin() + 1, p1.end() - 1), layout,
                      what + " vertical path");
      ExpectSameLanes(sumsFull, s1, layout, what + " vertical sums");
      const auto [p2, s2] = vertical(k, bandFirst, bandEnd);
      ExpectSameLanes(sumsBand, s2, layout, what + " vertical sums over a band");
      const std::vector<std::uint16_t> pair = alongRows(k, 2);
      ExpectSameLanes(
          std::vector<std::uint16_t>(pairSums.begin() + static_cast<std::ptrdiff_t>(cells),
                                     pairSums.end()),
          std::vector<std::uint16_t>(pair.begin() + static_cast<std::ptrdiff_t>(cells), pair.end()),
          layout, what + " second row's paths");
      const std::vector<std::uint16_t> single = alongRows(k, 1);
      ExpectSameLanes(sumsRow,
                      std::vector<std::uint16_t>(
                          single.begin(), single.begin() + static_cast<std::ptrdiff_t>(cells)),
                      layout, what + " row paths");
      std::vector<std::uint16_t> bestK(best.size());
      BestSeparations(k, sumsRow.data(), layout, bestK.data());
      EXPECT_EQ(best, bestK) << what << " best separations";
    }
  }
}

TEST(DepthKernels, BestSeparationIsTheFirstOfEqualSmallest) {
  const CostLayout layout{3, 20, 40, CostLanes(40)};
  std::vector<std::uint16_t> sums(static_cast<std::size_t>(layout.width) * layout.lanes, 500);
  sums[0 * layout.lanes + 39] = 7;                               // the last lane alone
  sums[1 * layout.lanes + 33] = sums[1 * layout.lanes + 5] = 9;  // a tie: the first wins
  for (int d = layout.count; d < layout.lanes; ++d) sums[2 * layout.lanes + d] = 0;  // padding
  for (DepthKernel k : AllKernels()) {
    std::vector<std::uint16_t> best(3);
    BestSeparations(k, sums.data(), layout, best.data());
    EXPECT_EQ(best, (std::vector<std::uint16_t>{39, 5, 0})) << DepthKernelName(k);
  }
}

TEST(DepthEngine, SameMapOnEveryKernelAndThreadCount) {
  // 90 rows: blocks of rows ending inside the picture and one cut short by its bottom.
  const DiscStereogram s = MakeDiscStereogram(300, 90, 40, 52, 11);
  const DepthResult reference =
      FindDepth(s.pixels.data(), s.width, s.height, DepthKernel::Scalar, 1);
  ASSERT_EQ(reference.outcome, DepthOutcome::Found);
  for (DepthKernel k : AllKernels()) {
    for (int threads : {1, 2, 3, 8}) {
      const DepthResult r = FindDepth(s.pixels.data(), s.width, s.height, k, threads);
      EXPECT_EQ(r.map.values, reference.map.values) << DepthKernelName(k) << " threads " << threads;
      EXPECT_EQ(r.map.nearSeparation, reference.map.nearSeparation);
      EXPECT_EQ(r.map.farSeparation, reference.map.farSeparation);
    }
  }
}

TEST(DepthEngine, FindsTheSeparationsOfAKnownStereogram) {
  const DiscStereogram s = MakeDiscStereogram(480, 240, 61, 80, 3);
  const DepthResult r = FindDepth(s.pixels.data(), s.width, s.height, ShippedDepthKernel(), 2);
  ASSERT_EQ(r.outcome, DepthOutcome::Found);
  EXPECT_EQ(r.map.nearSeparation, 61);
  EXPECT_EQ(r.map.farSeparation, 80);
  // The truth at each map column: the separation of the pairs centred there, where only one is
  // (near the disc's edge a column can be the middle of a near and of a far pair).
  std::vector<int> truth(s.pixels.size(), 0);
  for (int y = 0; y < s.height; ++y)
    for (int x = 0; x < s.width; ++x) {
      const int sep = s.separation[static_cast<std::size_t>(y) * s.width + x];
      if (sep == 0) continue;
      int& t = truth[static_cast<std::size_t>(y) * s.width + (x - sep + sep / 2)];
      t = (t == 0 || t == sep) ? sep : -1;
    }
  // Every column with one pair, a few pixels from another separation, is exact.
  long long checked = 0, wrong = 0;
  for (int y = 2; y < s.height - 2; ++y)
    for (int c = 2; c < s.width - 2; ++c) {
      const std::size_t i = static_cast<std::size_t>(y) * s.width + c;
      bool alone = truth[i] > 0;
      for (int dy = -2; dy <= 2 && alone; ++dy)
        for (int dx = -2; dx <= 2; ++dx)
          alone = alone && truth[i + static_cast<std::ptrdiff_t>(dy) * s.width + dx] == truth[i];
      if (!alone) continue;
      const int value = r.map.values[i];
      ++checked;
      if (value == 0 || std::abs(value - truth[i] * SeparationScale) > SeparationScale / 2) ++wrong;
    }
  EXPECT_GT(checked, 50000);
  EXPECT_EQ(wrong, 0);
}

TEST(DepthEngine, PicturesWithoutDepthAreRefused) {
  std::mt19937 random(9);
  struct Case {
    const char* what;
    int width, height;
    DepthOutcome outcome;
    std::vector<PixelWord> pixels;
  };
  std::vector<Case> cases;
  cases.push_back({"too narrow", DepthMinimumWidth - 1, 100, DepthOutcome::TooSmall, {}});
  cases.push_back({"too low", 400, DepthMinimumHeight - 1, DepthOutcome::TooSmall, {}});
  cases.push_back({"one colour", 300, 100, DepthOutcome::NoRepetition, {}});
  cases.push_back({"noise", 300, 100, DepthOutcome::NoRepetition, {}});
  for (Case& c : cases) {
    c.pixels.assign(static_cast<std::size_t>(c.width) * c.height, 0x00406080u);
    if (std::string(c.what) == "noise")
      for (PixelWord& p : c.pixels) p = random() & 0x00FFFFFFu;
  }
  for (const Case& c : cases) {
    for (DepthKernel k : AllKernels()) {
      const DepthResult r = FindDepth(c.pixels.data(), c.width, c.height, k, 2);
      EXPECT_EQ(r.outcome, c.outcome) << c.what << " " << DepthKernelName(k);
      EXPECT_TRUE(r.map.values.empty()) << c.what;
    }
  }
}

}  // namespace
