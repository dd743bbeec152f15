// SPDX-License-Identifier: MIT
// Every difference and mapping kernel the CPU runs gives exactly the scalar reference's words, and
// the level counts and the threaded stretch equal the plain formulas.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "decode/kernels.h"

namespace {

std::vector<PixelWord> RandomPixels(int count, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<PixelWord> pixels(static_cast<std::size_t>(count));
  for (PixelWord& p : pixels) p = random();  // top bytes random too: every kernel must drop them
  return pixels;
}

void CountPlainly(const std::vector<PixelWord>& pixels, std::int32_t tables[3][256]) {
  for (const PixelWord p : pixels) ++tables[0][p >> 16 & 255], ++tables[1][p >> 8 & 255], ++tables[2][p & 255];
}

TEST(KernelChoice, ShippedKernelsAreAvailableAndNamed) {
  EXPECT_TRUE(DifferenceKernelAvailable(DifferenceKernel::Scalar));
  EXPECT_TRUE(DifferenceKernelAvailable(ShippedDifferenceKernel()));
  EXPECT_TRUE(MapKernelAvailable(MapKernel::Scalar));
  EXPECT_TRUE(MapKernelAvailable(ShippedMapKernel()));
  for (const DifferenceKernel kernel : DifferenceKernels)
    EXPECT_NE(std::string(DifferenceKernelName(kernel)), "unknown");
  for (const MapKernel kernel : MapKernels) EXPECT_NE(std::string(MapKernelName(kernel)), "unknown");
}

TEST(DifferenceKernel, EqualsReferenceOnRandomImages) {
  struct Size {
    int width, height;
  } const sizes[] = {{1, 1}, {3, 2}, {5, 3}, {17, 4}, {1001, 5}};
  for (const Size& size : sizes) {
    const std::vector<PixelWord> pixels = RandomPixels(size.width * size.height, 7u + size.width);
    for (int repeat : {0, 1, 2, 3, 4, 5, size.width / 4, size.width - 1}) {
      if (repeat < 0 || repeat >= size.width) continue;
      const std::size_t count = static_cast<std::size_t>(size.width - repeat) * size.height;
      std::vector<PixelWord> expected(count, 0xDEADBEEF);
      DifferencePixelsReference(pixels.data(), size.width, size.height, repeat, expected.data());
      for (const DifferenceKernel kernel : DifferenceKernels) {
        if (!DifferenceKernelAvailable(kernel)) continue;
        std::vector<PixelWord> result(count, 0xDEADBEEF);
        DifferencePixels(kernel, pixels.data(), size.width, size.height, repeat, result.data());
        EXPECT_EQ(result, expected) << DifferenceKernelName(kernel) << " " << size.width << "x"
                                    << size.height << " repeat " << repeat;
      }
    }
  }
}

TEST(MapKernel, EqualsPlainFormulaOnRandomBlocks) {
  std::mt19937 random(77);
  // Counts around the vector width (sixteen words) and beyond, so that bodies and tails both run.
  for (int count : {1, 3, 15, 16, 17, 64, 1001}) {
    const std::vector<PixelWord> pixels = [&] {
      std::vector<PixelWord> words = RandomPixels(count, static_cast<std::uint32_t>(count));
      // Runs of black as in a difference image: a block left unchanged is not written back.
      for (int i = 0; i < count / 2; ++i) words[i] = 0xFF000000u;
      return words;
    }();
    int low[3], high[3];
    for (int c = 0; c < 3; ++c) {
      low[c] = static_cast<int>(random() % 255);
      high[c] = low[c] + 1 + static_cast<int>(random() % (255 - low[c]));
    }
    std::vector<PixelWord> expected(pixels.size());
    for (std::size_t i = 0; i < pixels.size(); ++i)
      for (int c = 0; c < 3; ++c) {
        const int v = static_cast<int>(pixels[i] >> (16 - 8 * c) & 255);
        const int m = std::clamp((v - low[c]) * 255 / (high[c] - low[c]), 0, 255);
        expected[i] |= static_cast<PixelWord>(m) << (16 - 8 * c);
      }
    for (const MapKernel kernel : MapKernels) {
      if (!MapKernelAvailable(kernel)) continue;
      std::vector<PixelWord> mapped = pixels;
      MapLevels(kernel, mapped.data(), count, low, high);
      EXPECT_EQ(mapped, expected) << MapKernelName(kernel) << " " << count << " words";
    }
  }
}

TEST(CountLevels, EqualsPlainCountOnRandomBlocksAndRuns) {
  // Runs of one colour are counted in steps of eight: runs that start off the step, change colour
  // at a step, differ only in the top byte, or stop short of the end must count like single words.
  struct Run {
    PixelWord word;
    int length;
  };
  std::vector<std::vector<PixelWord>> blocks;
  for (int count : {1, 3, 15, 16, 17, 64, 1001}) {
    blocks.push_back(RandomPixels(count, static_cast<std::uint32_t>(count)));
    std::fill(blocks.back().begin(), blocks.back().begin() + count / 2, 0xFF000000u);
  }
  const std::vector<std::vector<Run>> layouts = {
      {{0, 64}},
      {{0, 3}, {0x00102030u, 16}, {0, 13}, {0x00102030u, 8}, {0, 1}},
      {{0x00FFFFFFu, 8}, {0x00FFFFFEu, 8}, {0x00FFFFFFu, 8}, {0x00FFFFFFu, 7}},
      {{0xFF000000u, 4}, {0x00000000u, 4}, {0x7F000000u, 24}, {0x00000001u, 5}},
      {{0x00405060u, 9}, {0x00405061u, 1}, {0x00405060u, 30}},
  };
  for (const std::vector<Run>& layout : layouts) {
    blocks.emplace_back();
    for (const Run& run : layout) blocks.back().insert(blocks.back().end(), static_cast<std::size_t>(run.length), run.word);
  }
  for (std::size_t n = 0; n < blocks.size(); ++n) {
    std::int32_t tables[3][256] = {}, expected[3][256] = {};
    CountLevels(blocks[n].data(), static_cast<std::int64_t>(blocks[n].size()), tables);
    CountPlainly(blocks[n], expected);
    for (int c = 0; c < 3; ++c)
      for (int v = 0; v < 256; ++v) ASSERT_EQ(tables[c][v], expected[c][v]) << "block " << n;
  }
}

TEST(StretchPixels, SplitOverThreadsEqualsOnePass) {
  // Large enough to be split over the hardware threads; values spread over the middle levels so
  // that the clip counts decide the levels.
  for (int count : {(1 << 18) - 1, 600001}) {
    std::vector<PixelWord> pixels = RandomPixels(count, static_cast<std::uint32_t>(count));
    for (PixelWord& p : pixels) p = (p & 0xFF3F7F7Fu) + 0x00201010u;
    std::int32_t tables[3][256] = {};
    CountPlainly(pixels, tables);
    const std::int32_t clip = ClipCount(count, LowClipPercent);
    int low[3], high[3];
    for (int c = 0; c < 3; ++c) {
      low[c] = FindLowLevel(tables[c], clip);
      high[c] = FindHighLevel(tables[c], clip);
    }
    std::vector<PixelWord> expected = pixels;
    MapLevels(MapKernel::Scalar, expected.data(), count, low, high);
    ASSERT_TRUE(StretchPixels(pixels.data(), count));
    EXPECT_EQ(pixels, expected) << count;
  }
}

}  // namespace
