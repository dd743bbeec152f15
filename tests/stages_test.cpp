// SPDX-License-Identifier: MIT
// The pixel bridge and the three stages: worked examples, edges and failure paths.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "decode/kernels.h"
#include "decode/pixel_buffer.h"
#include "decode/stages.h"
#include "platform/headless/headless.h"
#include "platform/platform.h"
#include "progress/progress.h"
#include "support/test_support.h"

namespace {

// Packs the channels high to low as top byte, red, green and blue, with the top byte 0 unless
// given; Rgb(255, 128, 0) is 0x00FF8000, the value the corner test reads back from the top-left
// word.
PixelWord Rgb(int r, int g, int b, int top = 0) {
  return static_cast<PixelWord>(top) << 24 | static_cast<PixelWord>(r) << 16 |
         static_cast<PixelWord>(g) << 8 | static_cast<PixelWord>(b);
}

// Draws whole 32-bit words, so the top byte is random as well as the colours, and the same seed
// always gives the same words, which keeps each case repeatable.
std::vector<PixelWord> RandomWords(int count, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<PixelWord> words(static_cast<std::size_t>(count));
  for (PixelWord& w : words) w = random();
  return words;
}

// Each test starts from a reset headless platform with every image freed, and frees them again at
// the end, so an image put by one test is never seen by another.
class StageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetHeadless();
    FreeAllImages();
  }
  void TearDown() override { FreeAllImages(); }
};

// ---------------------------------------------------------------------------------------------
// Pixel bridge

TEST_F(StageTest, ReadAndWriteKeepColoursAndHandleTheTopByteByDepth) {
  // Widths 1, 3 and 5 at both depths, plus 64 at 24 bits, each three rows high.
  struct Case {
    int width;
    int depth;
  } cases[] = {{1, 24}, {3, 24}, {5, 24}, {1, 32}, {3, 32}, {5, 32}, {64, 24}};
  for (const Case& c : cases) {
    const int height = 3;
    // The seed differs for each width and depth pair; width 3 at 24 bits gives 3 * 7 + 24 = 45.
    const std::vector<PixelWord> words = RandomWords(c.width * height, c.width * 7 + c.depth);
    ASSERT_TRUE(PutImage(0, c.width, height, c.depth, words));
    // The block is exactly width x height words with a guard after it: rows carry no padding.
    std::vector<PixelWord> block(words.size() + 1, 0xABCDEF12u);
    // The guard word after the block shows that the read stops at width * height words.
    ReadPixels(0, block.data());
    for (std::size_t i = 0; i < words.size(); ++i) {
      // Only the colour bytes are compared at every depth, because a 24-bit image is not expected
      // to keep the random top byte.
      EXPECT_EQ(block[i] & 0x00FFFFFFu, words[i] & 0x00FFFFFFu) << c.width << " word " << i;
      if (c.depth == 32) {
        EXPECT_EQ(block[i], words[i]) << "32-bit read keeps the top byte";
      }
    }
    EXPECT_EQ(block.back(), 0xABCDEF12u) << "read past the image";

    // Writing a block whose top bytes are set: a 24-bit image drops them, a 32-bit one takes them.
    std::vector<PixelWord> written = RandomWords(c.width * height, 99);
    // Writes into image 0 over the words just read; the stored words are then compared by depth.
    WritePixels(written.data(), 0);
    const std::vector<PixelWord> stored = GetImage(0);
    for (std::size_t i = 0; i < written.size(); ++i)
      EXPECT_EQ(stored[i], c.depth == 32 ? written[i] : (written[i] & 0x00FFFFFFu));
  }
}

// Words run row by row from the top: in a 3 x 2 image index 0 is the top-left pixel and index 5
// the bottom-right.
TEST_F(StageTest, FirstWordIsTopLeftAndLastIsBottomRight) {
  std::vector<PixelWord> words(6, Rgb(1, 1, 1));
  words.front() = Rgb(255, 128, 0);  // top-left
  words.back() = Rgb(0, 0, 200);     // bottom-right
  ASSERT_TRUE(PutImage(0, 3, 2, 24, words));
  std::vector<PixelWord> block(6);
  ReadPixels(0, block.data());
  EXPECT_EQ(block.front() & 0x00FFFFFFu, 0x00FF8000u);
  EXPECT_EQ(block.back() & 0x00FFFFFFu, 0x000000C8u);
}

// With no images present, both calls return 0, the block keeps its zeros, and writing to slot 5
// does not create an image there.
TEST_F(StageTest, MissingImageLeavesBlockAndChangesNothing) {
  std::vector<PixelWord> block(4, 0);
  EXPECT_EQ(ReadPixels(0, block.data()), 0);
  EXPECT_EQ(block, std::vector<PixelWord>(4, 0));
  EXPECT_EQ(WritePixels(block.data(), 5), 0);
  EXPECT_FALSE(ImageExists(5));
}

// Slot 4 is freed before each case, so the "no image" case finds it empty even after earlier cases
// filled it.
TEST_F(StageTest, ReadImageBlockCopiesTheImageOrAllocatesNothing) {
  struct Case {
    const char* what;
    int width, height, depth;  // depth 0: no image
  } cases[] = {{"no image", 0, 0, 0}, {"24-bit", 3, 2, 24}, {"32-bit", 5, 1, 32}};
  for (const Case& c : cases) {
    // For the "no image" case width * height is 0, so RandomWords returns an empty vector and
    // nothing is put.
    FreeImage(4);
    const std::vector<PixelWord> words = RandomWords(c.width * c.height, 11u);
    if (c.depth != 0) {
      ASSERT_TRUE(PutImage(4, c.width, c.height, c.depth, words));
    }
    // Every field starts at a value no real image has, so each field the read fills can be told
    // from one it left alone.
    PixelBuffer block{nullptr, -1, -1, -1};
    const bool read = ReadImageBlock(4, block);
    EXPECT_EQ(read, c.depth != 0) << c.what;
    // On failure the pixel pointer stays null: no block is handed out that would need freeing.
    if (!read) {
      EXPECT_EQ(block.pixels, nullptr) << c.what;
      continue;
    }
    EXPECT_EQ(block.width, c.width) << c.what;
    EXPECT_EQ(block.height, c.height) << c.what;
    EXPECT_EQ(block.depth, c.depth) << c.what;
    EXPECT_EQ(std::vector<PixelWord>(block.pixels, block.pixels + words.size()), GetImage(4)) << c.what;
    // The caller owns the copied block and releases it with FreeBlock.
    FreeBlock(block.pixels);
  }
}

// The expected value is width * height * 4 whenever that fits a signed 32-bit int, and -1 when it
// does not. For example, 16384 x 32767 gives 2147418112, which fits. One more column gives
// 2147549180, which is past 2147483647. The value 23170 x 23170 x 4 = 2147395600 fits. Zero and
// negative sizes are not refused: 0 x 5 gives 0 and -3 x 5 gives -60.
TEST(PixelBlockBytes, RefusesCountsThatDoNotFitSignedThirtyTwoBits) {
  struct Case {
    int width, height;
    std::int64_t bytes;
  } cases[] = {{100, 50, 20000},  {1, 1, 4},        {0, 5, 0},         {-3, 5, -60},
               {16384, 32767, 2147418112}, {16385, 32767, -1}, {23170, 23170, 2147395600}, {32767, 32767, -1}};
  for (const Case& c : cases)
    EXPECT_EQ(PixelBlockBytes(c.width, c.height), c.bytes) << c.width << "x" << c.height;
}

// ---------------------------------------------------------------------------------------------
// Repeat-width search

struct RecordedPercents {
  // The candidate range the percents are measured against, set to the same width >> 4 and width >>
  // 2 that the search uses.
  int first;
  int last;
  std::vector<int> percents;
};

// Runs as the search hook. Each announced shift is turned straight into the percent a progress
// display would show for it.
void RecordPercent(int shift, void* context) {
  auto* record = static_cast<RecordedPercents*>(context);
  record->percents.push_back(CandidatePercent(shift, record->first, record->last));
}

// The range runs from width >> 4 to width >> 2, and the percents fit (shift - first) * 100 / (last
// - first) rounded down. For width 100 that is shifts 6 to 25; shift 10 gives 4 * 100 / 19 = 21. A
// single candidate, as at widths 1 and 3 where the range is 0 to 0, reports 100 at once.
TEST(RepeatSearch, CandidatesAndProgressSequence) {
  struct Case {
    int width;
    int first;
    int last;
    std::vector<int> percents;
  } cases[] = {
      {100, 6, 25, {0, 5, 10, 15, 21, 26, 31, 36, 42, 47, 52, 57, 63, 68, 73, 78, 84, 89, 94, 100}},
      {16, 1, 4, {0, 33, 66, 100}},
      {15, 0, 3, {0, 33, 66, 100}},
      {4, 0, 1, {0, 100}},
      {7, 0, 1, {0, 100}},
      {3, 0, 0, {100}},
      {1, 0, 0, {100}},
  };
  for (const Case& c : cases) {
    const std::vector<PixelWord> pixels = RandomWords(c.width * 3, 5);
    RecordedPercents record{c.width >> 4, c.width >> 2, {}};
    // Two threads, to check that the hook still sees the candidates in order when the work is
    // split.
    const RepeatSearch found = SearchRepeatWidth(pixels.data(), c.width, 3, ShippedSearchKernel(),
                                                 2, RecordPercent, &record);
    EXPECT_EQ(found.first, c.first) << c.width;
    EXPECT_EQ(found.last, c.last) << c.width;
    EXPECT_EQ(record.percents, c.percents) << c.width;
    // Shift 0 is a candidate below width 16; it always scores 0 and is never retained.
    if (c.first == 0) {
      EXPECT_NE(found.shift, 0) << c.width;
    }
  }
}

// Even rows: blue = x, so every compared pair differs by exactly the shift. Odd rows: noise, which
// must not count.
std::vector<PixelWord> RampImage(int width, int height) {
  // Blue is set to the column x, so these widths must stay at or below 255 to keep the ramp inside
  // the blue byte.
  std::vector<PixelWord> pixels = RandomWords(width * height, 3);
  for (int y = 0; y < height; y += 2)
    for (int x = 0; x < width; ++x) pixels[y * width + x] = Rgb(7, 7, x, 0xFF);
  return pixels;
}

// Each sampled row adds width - s pairs whose blues differ by s, so the sum is s * rows * (width -
// s). The rows sampled are rows 0, 2, 4 and so on, which is height rounded up over two: 7 rows
// give 4. The score then divides by height * (width - 2s).
TEST(RepeatSearch, SumsSampleEveryOtherRowAndScoreDividesByFullHeightTimesWidthLessTwoShifts) {
  struct Case {
    int width;
    int height;
    int sampledRows;
  } cases[] = {{100, 50, 25}, {100, 1, 1}, {100, 2, 1}, {100, 3, 2}, {40, 7, 4}};
  for (const Case& c : cases) {
    const std::vector<PixelWord> pixels = RampImage(c.width, c.height);
    const RepeatSearch found = SearchRepeatWidth(pixels.data(), c.width, c.height,
                                                 ShippedSearchKernel(), 2, nullptr, nullptr);
    for (int s = found.first; s <= found.last; ++s) {
      const std::int64_t sum = static_cast<std::int64_t>(s) * c.sampledRows * (c.width - s);
      EXPECT_EQ(found.sums[s - found.first], sum) << c.width << "x" << c.height << " shift " << s;
      // The score is the division done in double and then narrowed to float, so the two sides must
      // match bit for bit.
      EXPECT_EQ(ShiftScore(sum, c.width, c.height, s),
                static_cast<float>(static_cast<double>(sum) / (c.height * (c.width - 2 * s))));
    }
    // The score grows with the shift here, so the first candidate wins.
    EXPECT_EQ(found.shift, found.first);
  }
  // The worked example: shift 6 of 100 x 50 runs over 25 rows x 94 columns, divided by 50 x 88.
  const std::vector<PixelWord> pixels = RampImage(100, 50);
  // The scalar kernel on one thread. This runs the same worked case through the reference path.
  const RepeatSearch found =
      SearchRepeatWidth(pixels.data(), 100, 50, SearchKernel::Scalar, 1, nullptr, nullptr);
  // Shift 6 is the first candidate of width 100, so its sum sits at index 0: 6 * 25 * 94 = 14100,
  // and 14100 / 4400 gives the score.
  EXPECT_EQ(found.sums[0], 6 * 25 * 94);
  EXPECT_EQ(found.score, static_cast<float>(6.0 * 25 * 94 / (50 * 88)));
}

// One row of blue values, the second row black (not sampled): W = 16 gives shifts 1 to 4.
std::vector<PixelWord> BlueRow(const std::vector<int>& blues) {
  // Width is the number of blues and height is 2; every word of the second row stays 0.
  std::vector<PixelWord> pixels(blues.size() * 2, 0);
  for (std::size_t x = 0; x < blues.size(); ++x) pixels[x] = Rgb(0, 0, blues[x]);
  return pixels;
}

// A score of 0 never counts as found. Among the non-zero scores the smallest wins, and of equal
// ones the smaller shift wins. When nothing qualifies, the result is shift -1 with score -1. Width
// 3 has only shift 0 as a candidate, so it never finds one.
TEST(RepeatSearch, RetainsFirstSmallestNonZeroScore) {
  struct Case {
    const char* what;
    std::vector<PixelWord> pixels;
    int width;
    int height;
    int shift;  // -1: nothing retained
  } cases[] = {
      // Scores 12.5 at every shift: the first candidate stays.
      {"all equal", BlueRow({40, 30, 60, 20, 50, 60, 10, 40, 40, 40, 0, 30, 30, 30, 0, 50}), 16, 2,
       1},
      // Scores 17.5, 11.25, 18.5, 11.25: of the two equal smallest the smaller shift stays.
      {"tie 2 and 4", BlueRow({30, 0, 60, 0, 60, 10, 50, 30, 30, 20, 60, 20, 30, 60, 60, 20}), 16,
       2, 2},
      {"flat", std::vector<PixelWord>(64 * 4, Rgb(9, 99, 200)), 64, 4, -1},
      {"black", std::vector<PixelWord>(64 * 4, 0), 64, 4, -1},
      // Only the top bytes differ: masked away, so every score is 0.
      {"alpha only", RandomWords(64 * 4, 1), 64, 4, -1},
      {"width 3", RandomWords(3 * 4, 2), 3, 4, -1},
  };
  // The cases are taken by reference because "alpha only" rewrites its own pixels before the
  // search.
  for (auto& c : cases) {
    // Keeps only the top byte, so every colour byte is 0 and any non-zero sum could only come from
    // an unmasked top byte.
    if (std::string(c.what) == "alpha only")
      for (PixelWord& p : c.pixels) p &= 0xFF000000u;
    // Both the reference kernel and the shipped kernel must reach the same choice.
    for (SearchKernel kernel : {SearchKernel::Scalar, ShippedSearchKernel()}) {
      const RepeatSearch found =
          SearchRepeatWidth(c.pixels.data(), c.width, c.height, kernel, 2, nullptr, nullptr);
      EXPECT_EQ(found.shift, c.shift) << c.what;
      if (c.shift < 0) {
        EXPECT_EQ(found.score, -1.0f) << c.what;
      }
    }
  }
}

// Width 200 gives candidates 12 to 50, so both multiples of the period are in range. Their sums
// sit at indexes 20 - 12 = 8 and 40 - 12 = 28.
TEST(RepeatSearch, ExactRepeatScoresZeroAndLosesToSmallestNonZero) {
  // Random dots repeating exactly every 20 pixels: shifts 20 and 40 score 0 and are never retained.
  const int width = 200, height = 10, period = 20;
  // Rows are filled from left to right, so each pixel from column 20 on copies one already copied.
  // Every row becomes a pure repeat of its first 20 pixels.
  std::vector<PixelWord> pixels = RandomWords(width * height, 11);
  for (int y = 0; y < height; ++y)
    for (int x = period; x < width; ++x) pixels[y * width + x] = pixels[y * width + x - period];
  const RepeatSearch found =
      SearchRepeatWidth(pixels.data(), width, height, ShippedSearchKernel(), 2, nullptr, nullptr);
  ASSERT_EQ(found.sums[period - found.first], 0);
  ASSERT_EQ(found.sums[2 * period - found.first], 0);
  int expected = -1;
  float best = -1.0f;
  for (int s = found.first; s <= found.last; ++s) {
    const float score = ShiftScore(found.sums[s - found.first], width, height, s);
    // Strict less-than keeps the earliest of equal scores, the same tie rule the search follows.
    // This scan recomputes the answer independently.
    if (score != 0.0f && (best < 0.0f || score < best)) best = score, expected = s;
  }
  EXPECT_NE(found.shift, period);
  EXPECT_EQ(found.shift, expected);
  EXPECT_EQ(found.score, best);
}

// RepeatWidth and ProgressPercent start at 37 and 42 so that it shows when the stage leaves them
// alone. The stage returns 0 in every case. Without a source image the caption is still set but
// the percent is not touched. When an image is searched but nothing is found, the percent reaches
// 100 and RepeatWidth keeps 37.
TEST_F(StageTest, FindRepeatWidthSetsProgressAndRetainsOrKeepsRepeatWidth) {
  struct Case {
    const char* what;
    int width;
    int height;
    std::vector<PixelWord> pixels;  // empty: no SourceImage
    int expectedRepeat;             // -1: keeps the previous value
    int expectedPercent;            // -1: keeps the previous value
  } cases[] = {
      {"ramp 100x50", 100, 50, RampImage(100, 50), 6, 100},
      {"flat", 64, 8, std::vector<PixelWord>(64 * 8, Rgb(1, 2, 3)), -1, 100},
      {"width 3", 3, 5, RandomWords(15, 4), -1, 100},
      {"width 1", 1, 1, RandomWords(1, 4), -1, 100},
      {"missing image", 0, 0, {}, -1, -1},
  };
  for (const Case& c : cases) {
    // Slot 0 is cleared so the "missing image" case really has no source.
    FreeAllImages();
    if (!c.pixels.empty()) {
      ASSERT_TRUE(PutImage(0, c.width, c.height, 24, c.pixels));
    }
    RepeatWidth = 37;
    ProgressPercent = 42;
    ProgressCaption = "";
    EXPECT_EQ(FindRepeatWidth(0), 0);
    EXPECT_EQ(ProgressCaption, "Analyzing image...") << c.what;
    EXPECT_EQ(RepeatWidth, c.expectedRepeat < 0 ? 37 : c.expectedRepeat) << c.what;
    // ProgressPercent is read with load(), so it is an atomic that another thread may write.
    EXPECT_EQ(ProgressPercent.load(), c.expectedPercent < 0 ? 42 : c.expectedPercent) << c.what;
    EXPECT_FALSE(WindowExists(3)) << c.what << ": the progress window is gone when the stage ends";
    EXPECT_EQ(ImageExists(0), !c.pixels.empty()) << "the search leaves SourceImage alone";
  }
}

// ---------------------------------------------------------------------------------------------
// Difference image

TEST(DifferencePixels, ChannelWiseAbsoluteDifferenceWithTopByteZero) {
  // Each channel gives |p - q| in its own byte, and the result's top byte is 0 whatever either
  // input's top byte holds. This holds in both directions, as in the last two cases.
  struct Case {
    PixelWord p, q, result;
  } cases[] = {
      {Rgb(200, 10, 30), Rgb(50, 40, 30), Rgb(150, 30, 0)},
      {Rgb(255, 255, 255), Rgb(0, 0, 0), Rgb(255, 255, 255)},
      {Rgb(0, 0, 0), Rgb(255, 255, 255), Rgb(255, 255, 255)},
      {Rgb(12, 34, 56), Rgb(12, 34, 56), 0},
      {Rgb(0, 0, 1, 0xFF), Rgb(0, 1, 0, 0x00), Rgb(0, 1, 1)},
      {Rgb(1, 0, 0, 0x00), Rgb(0, 0, 255, 0xFF), Rgb(1, 0, 255)},
  };
  for (const DifferenceKernel kernel : DifferenceKernels) {
    if (!DifferenceKernelAvailable(kernel)) continue;
    for (const Case& c : cases) {
      // Each pair sits at several columns so that both the vector body and the tail see it.
      std::vector<PixelWord> source;
      // Eighteen words in one row: nine of p and then nine of q. A repeat of 9 pairs column x with
      // column x + 9, so every output column compares p with q.
      for (int i = 0; i < 9; ++i) source.push_back(c.p);
      for (int i = 0; i < 9; ++i) source.push_back(c.q);
      // Filled with a marker so that any word the kernel fails to write shows up.
      std::vector<PixelWord> result(9, 0xDEADBEEFu);
      DifferencePixels(kernel, source.data(), 18, 1, 9, result.data());
      EXPECT_EQ(result, std::vector<PixelWord>(9, c.result))
          << DifferenceKernelName(kernel) << " " << std::hex << c.p << " " << c.q;
    }
  }
}

// The result goes to image 1, with width reduced by RepeatWidth and the same height and depth: 37
// columns with a repeat of 9 give 28. Each pixel is the channel difference of source columns x and
// x + repeat in the same row.
TEST_F(StageTest, BuildDifferenceImageSizesAndPartners) {
  struct Case {
    int width, height, depth, repeat;
  } cases[] = {{100, 50, 24, 25}, {100, 50, 32, 25}, {37, 1, 24, 9}, {17, 3, 32, 16}};
  for (const Case& c : cases) {
    FreeAllImages();
    const std::vector<PixelWord> words = RandomWords(c.width * c.height, c.width + c.depth);
    ASSERT_TRUE(PutImage(0, c.width, c.height, c.depth, words));
    RepeatWidth = c.repeat;
    EXPECT_EQ(BuildDifferenceImage(0), 0);
    ASSERT_TRUE(ImageExists(1));
    EXPECT_EQ(ImageWidth(1), c.width - c.repeat);
    EXPECT_EQ(ImageHeight(1), c.height);
    EXPECT_EQ(ImageDepth(1), c.depth);
    const std::vector<PixelWord> source = GetImage(0);
    const std::vector<PixelWord> result = GetImage(1);
    // The result's rows are exactly out words apart, so out is also the stride used to index it.
    const int out = c.width - c.repeat;
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < out; ++x) {
        const PixelWord p = source[y * c.width + x], q = source[y * c.width + x + c.repeat];
        const PixelWord expected =
            Rgb(std::abs(int(p >> 16 & 255) - int(q >> 16 & 255)),
                std::abs(int(p >> 8 & 255) - int(q >> 8 & 255)), std::abs(int(p & 255) - int(q & 255)));
        ASSERT_EQ(result[y * out + x], expected) << c.width << " at " << x << "," << y;
      }
  }
}

// The stage returns 0 whether or not it builds an image. A result exists only for a repeat from 0
// up to width - 1. A repeat of 0 compares each pixel with itself, giving a same-size black image.
TEST_F(StageTest, BuildDifferenceImageEdges) {
  struct Case {
    const char* what;
    int width;
    int repeat;
    bool source;
    bool result;
  } cases[] = {
      {"repeat 0: same size, all black", 20, 0, true, true},
      {"width equals repeat", 20, 20, true, false},
      {"repeat beyond width", 20, 80, true, false},
      {"negative repeat", 20, -3, true, false},
      {"no source", 20, 5, false, false},
  };
  for (const Case& c : cases) {
    FreeAllImages();
    if (c.source) {
      ASSERT_TRUE(PutImage(0, c.width, 4, 32, RandomWords(c.width * 4, 8)));
    }
    RepeatWidth = c.repeat;
    EXPECT_EQ(BuildDifferenceImage(0), 0);
    EXPECT_EQ(ImageExists(1), c.result) << c.what;
    EXPECT_EQ(ImageExists(0), c.source) << c.what << ": the stage leaves SourceImage to the cycle";
    if (c.result && c.repeat == 0) {
      EXPECT_EQ(ImageWidth(1), c.width);
      EXPECT_EQ(GetImage(1), std::vector<PixelWord>(c.width * 4, 0)) << c.what;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Level stretch

TEST(LevelStretch, ClipCountsRoundHalvesToEven) {
  // The counts fit half a percent of the pixel count, with exact halves rounded to even: 100 gives
  // 0.5 and then 0, 300 gives 1.5 and then 2, and 500 gives 2.5 and then 2. The last case is 32767
  // squared pixels.
  struct Case {
    std::int32_t pixels, count;
  } cases[] = {{1, 0},   {100, 0}, {101, 1},  {299, 1},       {300, 2},         {500, 2},
               {700, 4}, {900, 4}, {1100, 6}, {1000000, 5000}, {1073676289, 5368381}};
  for (const Case& c : cases) EXPECT_EQ(ClipCount(c.pixels, LowClipPercent), c.count) << c.pixels;
}

// The low level is the first level, counting up from 0, at which the running count passes the
// clip; the high level does the same counting down from 255. With exactly c pixels at 0, level 0
// does not pass and level 1 is chosen. When no level ever passes, the defaults come back as 255
// and 0.
TEST(LevelStretch, LowAndHighLevelsAtTheClipEdges) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, int>> counts;  // level, pixels
    std::int32_t clip;
    int low, high;
  } cases[] = {
      {"exactly c at 0, one at 1", {{0, 2}, {1, 1}, {200, 5}}, 2, 1, 200},
      {"c + 1 at 0", {{0, 3}, {1, 1}, {200, 5}}, 2, 0, 200},
      {"exactly c at 255, one at 254", {{10, 5}, {254, 1}, {255, 2}}, 2, 10, 254},
      {"c + 1 at 255", {{10, 5}, {254, 1}, {255, 3}}, 2, 10, 255},
      {"clip 0: smallest and largest present", {{17, 1}, {90, 4}, {201, 1}}, 0, 17, 201},
      {"one level only", {{128, 50}}, 2, 128, 128},
      {"too few pixels to pass the clip", {{5, 1}, {6, 1}}, 2, 255, 0},
  };
  for (const Case& c : cases) {
    std::int32_t table[256] = {};
    for (auto [level, pixels] : c.counts) table[level] = pixels;
    EXPECT_EQ(FindLowLevel(table, c.clip), c.low) << c.what;
    EXPECT_EQ(FindHighLevel(table, c.clip), c.high) << c.what;
  }
}

// The cases fit (value - low) * 255 / (high - low) rounded down and kept within 0 to 255, with the
// top byte cleared. For example, 60 gives 50 * 255 / 100 = 127.5, which becomes 127, and 109 gives
// 252.45, which becomes 252.
TEST(LevelStretch, MappingIsLinearRoundedDownAndClamped) {
  struct Case {
    int value, mapped;
  } cases[] = {{60, 127}, {9, 0}, {0, 0}, {10, 0}, {11, 2}, {109, 252}, {110, 255}, {200, 255}};
  const int low[3] = {10, 10, 10};
  const int high[3] = {110, 110, 110};
  for (const MapKernel kernel : MapKernels) {
    if (!MapKernelAvailable(kernel)) continue;
    for (const Case& c : cases) {
      // Seventeen copies: a vector kernel's body and its tail both see the value.
      std::vector<PixelWord> pixels(17, Rgb(c.value, c.value, c.value, 0xFF));
      MapLevels(kernel, pixels.data(), 17, low, high);
      EXPECT_EQ(pixels, std::vector<PixelWord>(17, Rgb(c.mapped, c.mapped, c.mapped)))
          << MapKernelName(kernel) << " " << c.value;
    }
  }
}

// Success returns 1. Stretching red 50 to 149 maps each value to i * 255 / 99, green 20 and 30 go
// to 0 and 255, and blue already spans 0 to 255. If any one channel has a single level, the stage
// returns 0 and leaves the whole image untouched, even the channels it could have stretched.
TEST_F(StageTest, StretchLevelsOnImages) {
  // Red 0..99 once each plus fixed green and blue spreads: 100 pixels, so no clipping at all.
  std::vector<PixelWord> spread;
  for (int i = 0; i < 100; ++i) spread.push_back(Rgb(i + 50, 20 + i % 2 * 10, i < 50 ? 0 : 255, 0xEE));
  std::vector<PixelWord> spreadStretched;
  for (int i = 0; i < 100; ++i)
    spreadStretched.push_back(Rgb(i * 255 / 99, i % 2 * 255, i < 50 ? 0 : 255));
  std::vector<PixelWord> blueFlat = spread;
  for (PixelWord& p : blueFlat) p = (p & 0xFFFFFF00u) | 77u;
  // 1000 pixels (clip 5 at each end): more than 5 pixels at 0 and at 255 in every channel.
  std::vector<PixelWord> full = RandomWords(1000, 21);
  // Twelve black and twelve white pixels are more than the clip of 5, so every channel's low level
  // is 0 and its high level 255, and the mapping is the identity.
  for (int i = 0; i < 12; ++i) full[i] = Rgb(0, 0, 0, 0xFF), full[999 - i] = Rgb(255, 255, 255, 0xFF);
  std::vector<PixelWord> fullIdentity = full;
  for (PixelWord& p : fullIdentity) p &= 0x00FFFFFFu;

  struct Case {
    const char* what;
    int width, height, depth;
    std::vector<PixelWord> pixels;
    int result;
    std::vector<PixelWord> expected;
  } cases[] = {
      {"spread, 32-bit", 10, 10, 32, spread, 1, spreadStretched},
      {"spread, 24-bit", 25, 4, 24, spread, 1, spreadStretched},
      {"one colour", 8, 8, 32, std::vector<PixelWord>(64, Rgb(10, 20, 30, 0xFF)), 0,
       std::vector<PixelWord>(64, Rgb(10, 20, 30, 0xFF))},
      {"blue collapsed", 10, 10, 32, blueFlat, 0, blueFlat},
      {"full range maps to itself, top byte cleared", 40, 25, 32, full, 1, fullIdentity},
  };
  for (const Case& c : cases) {
    FreeAllImages();
    ASSERT_TRUE(PutImage(1, c.width, c.height, c.depth, c.pixels));
    EXPECT_EQ(StretchLevels(1), c.result) << c.what;
    std::vector<PixelWord> expected = c.expected;
    // A 24-bit image does not keep top bytes, so the expected words lose theirs as well.
    if (c.depth == 24)
      for (PixelWord& p : expected) p &= 0x00FFFFFFu;
    EXPECT_EQ(GetImage(1), expected) << c.what;
  }
  FreeAllImages();
  // An empty slot and a negative slot both return 0 rather than failing some other way.
  EXPECT_EQ(StretchLevels(1), 0) << "missing image";
  EXPECT_EQ(StretchLevels(-4), 0) << "missing image";
}

// A count of 0 and a null block are both refused before any word is touched.
TEST(LevelStretch, EmptyOrNullBlockIsRefused) {
  PixelWord p = Rgb(1, 2, 3, 4);
  EXPECT_FALSE(StretchPixels(&p, 0));
  EXPECT_FALSE(StretchPixels(nullptr, 10));
  EXPECT_EQ(p, Rgb(1, 2, 3, 4));
}

}  // namespace
