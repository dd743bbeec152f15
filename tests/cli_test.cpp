// SPDX-License-Identifier: MIT
// nimbrel-cli as a user runs it: exit statuses, messages, JSON lines, score curves and PNG output.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "decode/kernels.h"
#include "platform/platform.h"
#include "shell/acquisition.h"
#include "support/dot_stereogram.h"
#include "support/run_program.h"
#include "support/test_support.h"

namespace {

// A 24-bit bottom-up BMP of the words' colours (rows padded to 4 bytes).
void WriteBmp(const std::string& path, int width, int height, const std::vector<PixelWord>& words) {
  // Each BMP row is padded to a multiple of 4 bytes. Width 160 gives 480 bytes, already aligned,
  // while width 5 would give 15 rounded up to 16.
  const int stride = (width * 3 + 3) / 4 * 4;
  // 54 bytes are the 14-byte file header plus the 40-byte info header, with the pixels directly
  // after them.
  const std::uint32_t size = 54 + static_cast<std::uint32_t>(stride) * height;
  std::string bytes(size, '\0');
  auto put32 = [&](int at, std::uint32_t v) {
    // BMP fields are little-endian, so the lowest byte is written first.
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(v >> (8 * i));
  };
  bytes[0] = 'B', bytes[1] = 'M';
  // Offsets 2, 10, 14, 18 and 22 hold the file size, the pixel offset, the info header size, the
  // width and the height. A positive height makes the rows bottom-up.
  put32(2, size), put32(10, 54), put32(14, 40), put32(18, width), put32(22, height);
  // One plane at 24 bits per pixel. The compression field stays zero from the string's initial
  // fill, which means uncompressed.
  bytes[26] = 1, bytes[28] = 24;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // File row y holds picture row height - 1 - y, because the file is stored bottom-up.
      const PixelWord p = words[static_cast<std::size_t>(height - 1 - y) * width + x];
      const int at = 54 + y * stride + x * 3;
      // The word's low byte is written first, since BMP stores each pixel as blue, green, red.
      bytes[at] = static_cast<char>(p), bytes[at + 1] = static_cast<char>(p >> 8),
      bytes[at + 2] = static_cast<char>(p >> 16);
    }
  WriteFile(path, bytes);
}

// The path of `name` inside `directory` as the program joins them, in its JSON form.
std::string JsonPath(const std::string& directory, const std::string& name) {
  std::string json;
  // Joining with std::filesystem gives the platform's separator, and backslashes and quotes are
  // then escaped for JSON. On Windows, C:\t joined with dots.png becomes C:\\t\\dots.png.
  for (const char c : (std::filesystem::path(directory) / name).string()) {
    if (c == '\\' || c == '"') json += '\\';
    json += c;
  }
  return json;
}

// Writes the disc stereogram, with separations 19 and 20, as dots.bmp. It registers the image
// decoders so the test can load the program's PNG output back into image slot 1. TearDown frees
// those images.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cli = CliProgram();
    if (cli.empty()) GTEST_SKIP() << "nimbrel-cli is not built in $NIMBREL_BINARY_DIR/cli";
    dir = MakeTempDir();
    ASSERT_FALSE(dir.empty());
    stereogram = dir + "/dots.bmp";
    WriteBmp(stereogram, Width, Height, MakeDiscStereogram(Width, Height, Period - 1, Period, 3).pixels);
    RegisterImageDecoders();
  }
  void TearDown() override { FreeAllImages(); }

  ProgramRun Run(const std::vector<std::string>& arguments) { return RunAndCapture(cli, arguments); }

  // The expected result: difference at `repeat`, stretched or not.
  std::vector<PixelWord> Expected(int repeat, bool stretch) {
    // Rebuilds the same stereogram instead of reading the BMP back, so the comparison does not
    // depend on the BMP decoder.
    const std::vector<PixelWord> source = MakeDiscStereogram(Width, Height, Period - 1, Period, 3).pixels;
    // The difference is Width - repeat pixels wide: at repeat 20 that is 140 x 40 = 5600 words.
    std::vector<PixelWord> result(static_cast<std::size_t>(Width - repeat) * Height);
    DifferencePixels(ShippedDifferenceKernel(), source.data(), Width, Height, repeat, result.data());
    if (stretch) StretchPixels(result.data(), static_cast<std::int32_t>(result.size()));
    return result;
  }

  static constexpr int Width = 160, Height = 40, Period = 20;
  std::string cli, dir, stereogram;
};

TEST_F(CliTest, BadUsageExitsTwo) {
  // Covered, in order: no arguments, options missing their values, several inputs with -o, -o
  // together with -d, repeat widths that are not numbers or are out of range, and an unknown
  // option.
  const std::vector<std::string> cases[] = {{},
                                             {"-o"},
                                             {"--scores"},
                                             {"-o", "x.png", "a.bmp", "b.bmp"},
                                             {"-o", "x.png", "-d", "outdir", "a.bmp"},
                                             {"--repeat-width", "x", "a.bmp"},
                                             {"--repeat-width", "-1", "a.bmp"},
                                             {"--repeat-width", "40000", "a.bmp"},
                                             {"--bogus", "a.bmp"}};
  // Every usage error exits with 2, points to --help on standard error, and leaves standard output
  // empty.
  for (const std::vector<std::string>& arguments : cases) {
    const std::string shown = ::testing::PrintToString(arguments);
    const ProgramRun r = Run(arguments);
    EXPECT_EQ(r.status, 2) << shown;
    EXPECT_NE(r.err.find("nimbrel-cli --help"), std::string::npos) << shown;
    EXPECT_EQ(r.out, "") << shown;
  }
  EXPECT_EQ(Run({"--help"}).status, 0);
  const ProgramRun version = Run({"--version"});
  EXPECT_EQ(version.status, 0);
  // rfind at position 0 tests whether the text starts with this prefix.
  EXPECT_EQ(version.out.rfind("nimbrel-cli ", 0), 0u) << version.out;
}

TEST_F(CliTest, SearchWritesPngJsonAndScoreCurve) {
  const std::string png = dir + "/result.png", csv = dir + "/scores.csv";
  const ProgramRun r = Run({"--json", "-o", png, "--scores", csv, stereogram});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // One JSON object; the score is the winning candidate's, as the score curve lists it.
  const std::string prefix = "{\"file\":\"" + stereogram + "\",\"width\":160,\"height\":40,"
                             "\"depth\":24,\"repeat_width\":20,\"score\":";
  ASSERT_EQ(r.out.rfind(prefix, 0), 0u) << r.out;
  // The score is the text from the end of the prefix up to the next comma. The next check then
  // requires that only the output key follows it.
  const std::string score = r.out.substr(prefix.size(), r.out.find(',', prefix.size()) - prefix.size());
  EXPECT_EQ(r.out.substr(prefix.size() + score.size()), ",\"output\":\"" + png + "\"}\n");

  std::istringstream lines(ReadFile(csv));
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "file,shift,sum,score");
  int rows = 0;
  while (std::getline(lines, line)) {
    ++rows;
    // The row for shift 20 must carry exactly the score text that was printed in the JSON.
    if (line.rfind(stereogram + ",20,", 0) == 0) {
      EXPECT_EQ(line.substr(line.rfind(',') + 1), score);
    }
  }
  // One row for each shift from Width / 16 to Width / 4 inclusive, which for 160 is 10..40, or 31
  // rows.
  EXPECT_EQ(rows, (Width >> 2) - (Width >> 4) + 1);

  // 8-bit RGB without alpha, and the stretched difference exactly.
  const std::string bytes = ReadFile(png);
  // In a PNG, bytes 24 and 25 are the IHDR bit depth and colour type: 8 signature bytes plus a
  // length, a type, a width and a height of 4 bytes each.
  ASSERT_GT(bytes.size(), 26u);
  EXPECT_EQ(bytes[24], 8) << "bit depth";
  EXPECT_EQ(bytes[25], 2) << "colour type RGB";
  ASSERT_TRUE(LoadImageFile(1, png));
  EXPECT_EQ(ImageWidth(1), Width - Period);
  EXPECT_EQ(GetImage(1), Expected(Period, true));
}

TEST_F(CliTest, GivenRepeatWidthAndNoStretch) {
  const std::string png = dir + "/raw.png";
  // A given repeat width skips the search, so there is no score and it prints as null.
  const ProgramRun r =
      Run({"--json", "--repeat-width", "7", "--no-stretch", "-o", png, stereogram});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"repeat_width\":7,\"score\":null,"), std::string::npos) << r.out;
  ASSERT_TRUE(LoadImageFile(1, png));
  EXPECT_EQ(GetImage(1), Expected(7, false));

  // A repeat width equal to the picture's width is a failure on this picture, with exit 1, and not
  // a usage error.
  const ProgramRun wide = Run({"--repeat-width", "160", "-o", png, stereogram});
  EXPECT_EQ(wide.status, 1);
  EXPECT_NE(wide.err.find("repeat width 160"), std::string::npos) << wide.err;
}

TEST_F(CliTest, UnreadableFilesAreReportedAfterTheOthers) {
  WriteFile(dir + "/notes.txt", "not a picture");
  const std::string out = dir + "/out";
  const ProgramRun r =
      Run({"--json", "-d", out, dir + "/missing.png", dir + "/notes.txt", stereogram});
  EXPECT_EQ(r.status, 1);
  // Each unreadable file gives one line on standard error, in argument order, yet the good file is
  // still written. The run exits with 1 because something failed.
  EXPECT_EQ(r.err,
            "The file 'missing.png' does not exist.\n"
            "The file 'notes.txt' does not appear to be a valid image.\n");
  // With -d, the output takes the input's stem with a .png extension, so dots.bmp becomes
  // dots.png.
  EXPECT_NE(r.out.find("\"output\":\"" + JsonPath(out, "dots.png") + "\"}"), std::string::npos)
      << r.out;
  EXPECT_TRUE(LoadImageFile(1, out + "/dots.png"));
}

TEST_F(CliTest, FlatImageUsesZeroAndSaysSo) {
  const std::string flat = dir + "/flat.bmp", png = dir + "/flat.png";
  // 64 x 8 is the smallest picture size accepted. With one colour, nothing repeats.
  WriteBmp(flat, 64, 8, std::vector<PixelWord>(64 * 8, 0x00336699u));
  const ProgramRun r = Run({"--json", "-o", png, flat});
  EXPECT_EQ(r.status, 0);
  // It is a warning, not an error: the status stays 0.
  EXPECT_EQ(r.err, "nimbrel-cli: flat.bmp: no repeat width found; using 0\n");
  EXPECT_NE(r.out.find("\"repeat_width\":0,\"score\":null,"), std::string::npos) << r.out;
  ASSERT_TRUE(LoadImageFile(1, png));
  // At repeat width 0 the picture is subtracted from itself, so the output keeps its full width
  // and every pixel is 0.
  EXPECT_EQ(GetImage(1), std::vector<PixelWord>(64 * 8, 0));
}

TEST_F(CliTest, OutputThatCannotBeWrittenIsReportedAndLeavesNothing) {
  // A folder named like a PNG file makes the output path impossible to write.
  const std::string folder = dir + "/folder.png";
  std::filesystem::create_directory(folder);
  const ProgramRun r = Run({"-o", folder, stereogram});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "nimbrel-cli: dots.bmp: cannot write " + folder + "\n");
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  // Only the input and the folder remain, so the failed write leaves no partial or temporary file
  // behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 2) << "dots.bmp, folder.png";
}

TEST_F(CliTest, SameOutputNameTwiceIsRefused) {
  const std::string sub = dir + "/sub";
  std::filesystem::create_directories(sub);
  std::filesystem::copy_file(stereogram, sub + "/dots.bmp");
  // Both inputs have the stem dots, so both would be written to out/dots.png. The second one is
  // refused with exit 1.
  const ProgramRun r = Run({"-d", dir + "/out", stereogram, sub + "/dots.bmp"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("already written"), std::string::npos) << r.err;
}

}  // namespace
