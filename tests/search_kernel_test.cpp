// SPDX-License-Identifier: MIT
// Every vector search kernel, threaded or not, gives exactly the scalar reference's sums and choice.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "decode/kernels.h"
#include "support/dot_stereogram.h"

namespace {

std::vector<PixelWord> RandomPixels(int width, int height, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<PixelWord> pixels(static_cast<std::size_t>(width) * height);
  for (PixelWord& p : pixels) p = random();  // top bytes random too: every kernel must mask them
  return pixels;
}

struct Size {
  int width;
  int height;
};

TEST(SearchKernel, RowSumsEqualReferenceForEveryShiftAndWidth) {
  const int widths[] = {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 18, 19, 20, 31, 33, 63, 64, 65, 1001};
  for (SearchKernel kernel : SearchKernels) {
    if (!SearchKernelAvailable(kernel)) continue;
    for (int width : widths) {
      std::vector<PixelWord> row = RandomPixels(width, 1, static_cast<std::uint32_t>(width));
      for (PixelWord& p : row) p &= 0x00FFFFFFu;
      // Every shift from 0 to width, in groups of every size, so each grouped path and tail runs.
      for (int group = 1; group <= 9; group += 2) {
        for (int first = 0; first <= width; first += group) {
          const int count = std::min(group, width - first + 1);
          std::vector<std::int64_t> sums(count, 7), expected(count, 7);
          AddRowSums(kernel, row.data(), width, first, count, sums.data());
          for (int k = 0; k < count; ++k)
            expected[k] += ShiftSumReference(row.data(), width, 1, first + k);
          ASSERT_EQ(sums, expected) << SearchKernelName(kernel) << " width " << width
                                    << " shifts " << first << "+" << count;
        }
      }
    }
  }
}

TEST(SearchKernel, ImageSumsEqualReferenceOnRandomImages) {
  const Size sizes[] = {{1, 1}, {3, 2}, {5, 3}, {17, 4}, {16, 5}, {64, 7}, {100, 50}, {1001, 9}};
  // Top bytes: random; all 0 (24-bit); all 255 (opaque 32-bit); all 255 but one in the last
  // sampled row. Uniform top bytes let the kernels skip masking, and one odd byte must undo that.
  enum Top { RandomTop, ZeroTop, OpaqueTop, OneOddTop };
  for (const Size& size : sizes)
  for (Top top : {RandomTop, ZeroTop, OpaqueTop, OneOddTop}) {
    std::vector<PixelWord> pixels = RandomPixels(size.width, size.height, 99u + size.width);
    if (top != RandomTop)
      for (PixelWord& p : pixels) p = (p & 0x00FFFFFFu) | (top == ZeroTop ? 0u : 0xFF000000u);
    if (top == OneOddTop) pixels[((size.height - 1) / 2 * 2) * size.width] &= 0x00FFFFFFu;
    SCOPED_TRACE(top);
    const int first = size.width >> 4, last = size.width >> 2;
    std::vector<std::int64_t> expected(last - first + 1);
    for (int s = first; s <= last; ++s)
      expected[s - first] = ShiftSumReference(pixels.data(), size.width, size.height, s);
    for (SearchKernel kernel : SearchKernels) {
      if (!SearchKernelAvailable(kernel)) continue;
      for (int threads : {1, 2, 5}) {
        std::vector<std::int64_t> sums(expected.size(), -1);
        ComputeShiftSums(kernel, threads, pixels.data(), size.width, size.height, first, last,
                         sums.data(), nullptr, nullptr);
        EXPECT_EQ(sums, expected) << SearchKernelName(kernel) << " " << threads << " threads "
                                  << size.width << "x" << size.height;
      }
    }
  }
}

TEST(SearchKernel, SearchChoiceAndHookOrderIndependentOfKernelAndThreads) {
  const Size sizes[] = {{1001, 31}, {1000, 80}, {640, 33}};
  for (const Size& size : sizes) {
    std::vector<PixelWord> pixels = MakeDiscStereogram(size.width, size.height, 94, 97, 5u).pixels;
    // Random top bytes, which every kernel must leave out of the sums.
    std::mt19937 random(size.height);
    for (PixelWord& p : pixels) p |= random() & 0xFF000000u;
    const RepeatSearch reference =
        SearchRepeatWidth(pixels.data(), size.width, size.height, SearchKernel::Scalar, 1,
                          nullptr, nullptr);
    ASSERT_GE(reference.shift, 0);
    for (SearchKernel kernel : SearchKernels) {
      if (!SearchKernelAvailable(kernel)) continue;
      for (int threads : {1, 2, 3, 8}) {
        std::vector<int> seen;
        const RepeatSearch found = SearchRepeatWidth(
            pixels.data(), size.width, size.height, kernel, threads,
            [](int shift, void* context) { static_cast<std::vector<int>*>(context)->push_back(shift); },
            &seen);
        EXPECT_EQ(found.shift, reference.shift) << SearchKernelName(kernel) << " " << threads;
        EXPECT_EQ(found.score, reference.score);
        EXPECT_EQ(found.sums, reference.sums);
        std::vector<int> order;
        for (int s = found.first; s <= found.last; ++s) order.push_back(s);
        EXPECT_EQ(seen, order) << "every candidate announced once, in increasing order";
      }
    }
  }
}

// What the hook is told of is done: at each call the sums of all smaller candidates, and at the
// last call every sum, are complete. A progress value fed from it cannot run ahead of the search,
// however many threads share the work.
struct HookWatch {
  const std::int64_t* sums;
  const std::vector<std::int64_t>* expected;
  int first;
  int last;
  std::vector<int> seen;
  int early;  // calls made before the work they stand for was finished
};

void WatchHook(int shift, void* context) {
  auto* watch = static_cast<HookWatch*>(context);
  watch->seen.push_back(shift);
  const int through = shift == watch->last ? watch->last : shift - 1;
  for (int s = watch->first; s <= through; ++s) {
    if (watch->sums[s - watch->first] != (*watch->expected)[s - watch->first]) {
      ++watch->early;
      return;
    }
  }
}

TEST(SearchKernel, HookComesOnlyAfterTheWorkBeforeIt) {
  const int width = 2000, height = 6;
  const std::vector<PixelWord> pixels = RandomPixels(width, height, 11u);
  const int first = width >> 4, last = width >> 2;
  std::vector<std::int64_t> expected(last - first + 1);
  std::vector<int> order;
  for (int s = first; s <= last; ++s) {
    expected[s - first] = ShiftSumReference(pixels.data(), width, height, s);
    order.push_back(s);
  }
  for (SearchKernel kernel : {SearchKernel::Scalar, ShippedSearchKernel()}) {
    for (int threads : {1, 3, 16}) {
      std::vector<std::int64_t> sums(expected.size(), -1);
      HookWatch watch{sums.data(), &expected, first, last, {}, 0};
      ComputeShiftSums(kernel, threads, pixels.data(), width, height, first, last, sums.data(),
                       WatchHook, &watch);
      EXPECT_EQ(watch.early, 0) << SearchKernelName(kernel) << " " << threads << " threads";
      EXPECT_EQ(watch.seen, order) << "every candidate once, in increasing order";
      EXPECT_EQ(sums, expected);
    }
  }
}

TEST(SearchKernel, ShippedKernelIsAvailableAndNamed) {
  EXPECT_TRUE(SearchKernelAvailable(ShippedSearchKernel()));
  EXPECT_TRUE(SearchKernelAvailable(SearchKernel::Scalar));
  EXPECT_NE(std::string(SearchKernelName(ShippedSearchKernel())), "unknown");
  EXPECT_GE(HardwareThreads(), 1);
}

}  // namespace
