// SPDX-License-Identifier: MIT
// nimbrel-cli's depth outputs: the separation map and the depth view of one input or of several
// into a folder, the range in --json, and pictures or command lines it must refuse.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/png_write.h"
#include "decode/depth.h"
#include "support/run_program.h"
#include "support/dot_stereogram.h"
#include "support/test_support.h"

namespace {

// A PNG read back as grey values at its own bit depth; empty when it cannot be read.
struct GreyPicture {
  int width = 0, height = 0, bits = 0;
  std::vector<int> values;
};

// Reads through libpng's simplified API. The header read sets PNG_FORMAT_FLAG_LINEAR for 16-bit
// files, and the finish read then turns any colour into grey at that same depth, so a 16-bit map
// comes back as 0..65535 and an 8-bit view as 0..255.
GreyPicture ReadGreyPng(const std::string& path) {
  GreyPicture picture;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return picture;
  picture.bits = (image.format & PNG_FORMAT_FLAG_LINEAR) != 0 ? 16 : 8;
  image.format = picture.bits == 16 ? PNG_FORMAT_LINEAR_Y : PNG_FORMAT_GRAY;
  // One buffer of 16-bit words serves both depths. Half the byte size plus one rounds up an odd
  // byte count, so for 320 x 160 at 8 bits that is 51200 / 2 + 1 = 25601 words. A row stride of 0
  // lets libpng use rows packed without padding.
  std::vector<png_uint_16> wide(PNG_IMAGE_SIZE(image) / 2 + 1);
  // When this read fails, width and height stay zero and values stays empty, so the size
  // assertions in the tests catch it.
  if (!png_image_finish_read(&image, nullptr, wide.data(), 0, nullptr)) return picture;
  picture.width = static_cast<int>(image.width);
  picture.height = static_cast<int>(image.height);
  // At 8 bits each sample is one byte, so the same buffer is walked byte by byte instead of word
  // by word.
  const auto* bytes = reinterpret_cast<const png_byte*>(wide.data());
  for (std::size_t i = 0; i < static_cast<std::size_t>(picture.width) * picture.height; ++i)
    picture.values.push_back(picture.bits == 16 ? wide[i] : bytes[i]);
  return picture;
}

// Skips the whole test when the program is absent. Otherwise it creates a fresh folder holding one
// RGB disc stereogram, disc.png, which the tests treat as separation 41 in the disc and 53 on the
// wall around it.
class CliDepth : public ::testing::Test {
 protected:
  void SetUp() override {
    cli = CliProgram();
    if (cli.empty()) GTEST_SKIP() << "nimbrel-cli is not built";
    dir = MakeTempDir();
    ASSERT_FALSE(dir.empty());
    const DiscStereogram s = MakeDiscStereogram(Width, Height, Near, Far, 21);
    stereogram = dir + "/disc.png";
    ASSERT_TRUE(WritePngRgb(stereogram, s.pixels.data(), Width, Height));
  }
  void TearDown() override {
    // A test skipped before the folder was made leaves dir empty, and nothing is removed.
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  ProgramRun Run(const std::vector<std::string>& args) { return RunAndCapture(cli, args); }

  // Near is smaller than Far because, in the default viewing, the smaller separation is the nearer
  // one.
  static constexpr int Width = 320, Height = 160, Near = 41, Far = 53;
  std::string cli, dir, stereogram;
};

TEST_F(CliDepth, OneInputGetsItsMapAndViewWithTheRangeInJson) {
  const std::string map = dir + "/map.png", view = dir + "/view.png";
  // With no -o or -d, only the two depth outputs are requested.
  const ProgramRun r = Run({"--json", "--disparity", map, "--depth", view, stereogram});
  ASSERT_EQ(r.status, 0) << r.err;
  // Matches the keys in order, so output is null and the range is reported as separation_near 41
  // and separation_far 53.
  EXPECT_NE(r.out.find("\"output\":null,\"separation_near\":41,\"separation_far\":53,\"unknown\":"),
            std::string::npos)
      << r.out;
  // Only the depth files: no revealed picture without -o or -d.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 3);

  const GreyPicture disparity = ReadGreyPng(map);
  // The separation map is kept at 16 bits, while the depth view is an 8-bit picture of the same
  // size.
  ASSERT_EQ(disparity.bits, 16);
  ASSERT_EQ(disparity.width, Width);
  ASSERT_EQ(disparity.height, Height);
  const GreyPicture depth = ReadGreyPng(view);
  ASSERT_EQ(depth.bits, 8);
  ASSERT_EQ(depth.values.size(), disparity.values.size());
  // The disc's middle is near (bright), the wall far (dark but not black); the left strip, whose
  // partners lie outside the picture, unknown in both.
  auto at = [&](const GreyPicture& p, int x, int y) {
    return p.values[static_cast<std::size_t>(y) * Width + x];
  };
  // The map stores each separation multiplied by SeparationScale, so the disc's centre holds 41
  // times that factor and the wall 53 times it.
  EXPECT_EQ(at(disparity, Width / 2, Height / 2), Near * SeparationScale);
  EXPECT_EQ(at(disparity, Width - 40, Height / 2), Far * SeparationScale);
  // The nearest separation is drawn white at 255. The farthest separation falls between 1 and 63,
  // so it stays distinguishable from unknown, which is 0.
  EXPECT_EQ(at(depth, Width / 2, Height / 2), 255);
  EXPECT_GT(at(depth, Width - 40, Height / 2), 0);
  EXPECT_LT(at(depth, Width - 40, Height / 2), 64);
  EXPECT_EQ(at(disparity, 2, Height / 2), 0);
  EXPECT_EQ(at(depth, 2, Height / 2), 0);

  // For crossed eyes the larger separation is the nearer one.
  const ProgramRun crossed = Run({"--json", "--cross-eyed", "--depth", view, stereogram});
  ASSERT_EQ(crossed.status, 0) << crossed.err;
  // The same picture now reports the range the other way round: 53 near and 41 far.
  EXPECT_NE(crossed.out.find("\"separation_near\":53,\"separation_far\":41"), std::string::npos);
  // view.png was overwritten by the second run, so it is read again.
  const GreyPicture turned = ReadGreyPng(view);
  EXPECT_LT(at(turned, Width / 2, Height / 2), 64);
  EXPECT_EQ(at(turned, Width - 40, Height / 2), 255);
}

// Two inputs share one call. Each {} in a name is replaced by the input's stem, so disc.png gives
// disc-map.png and view-disc.png. The revealed pictures keep their input names, and the out folder
// does not exist beforehand.
TEST_F(CliDepth, SeveralInputsGoIntoTheFolderUnderTheirOwnNames) {
  const std::string second = dir + "/second.png";
  std::filesystem::copy_file(stereogram, second);
  const std::string out = dir + "/out";
  const ProgramRun r =
      Run({"-d", out, "--disparity", "{}-map.png", "--depth", "view-{}.png", stereogram, second});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* name : {"disc.png", "second.png", "disc-map.png", "second-map.png",
                           "view-disc.png", "view-second.png"})
    EXPECT_TRUE(std::filesystem::exists(out + "/" + name)) << name;
}

TEST_F(CliDepth, CommandLinesThatCannotNameEachFileAreRefused) {
  const std::string second = dir + "/second.png";
  std::filesystem::copy_file(stereogram, second);
  // Each case pairs a command line with a piece of the message expected on standard error.
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--disparity", dir + "/map.png", stereogram, second}, "--disparity takes one input"},
      {{"-d", dir + "/out", "--depth", "view.png", stereogram, second},
       "--depth needs {} in its name"},
      {{"--depth"}, "--depth needs a file name"},
  };
  // Refusals are usage errors and exit with 2.
  for (const Case& c : cases) {
    const ProgramRun r = Run(c.args);
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // The refusal happens before anything is written: there is neither a map nor the out folder.
  EXPECT_FALSE(std::filesystem::exists(dir + "/map.png"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/out"));
}

TEST_F(CliDepth, PicturesWithoutDepthAndUnwritableFilesFailWithoutAFile) {
  // One colour, and a picture too small to look for depth in.
  const std::vector<PixelWord> flat(200 * 100, 0x00336699u);
  ASSERT_TRUE(WritePngRgb(dir + "/flat.png", flat.data(), 200, 100));
  // Reuses the first 40 x 40 words of the same buffer. The width of 40 falls below the 64-pixel
  // minimum named in the message.
  ASSERT_TRUE(WritePngRgb(dir + "/small.png", flat.data(), 40, 40));
  // An existing folder given as the output file name, and a path whose parent folder does not
  // exist, both make the write fail.
  std::filesystem::create_directory(dir + "/folder");
  struct Case {
    std::string input, output, message;
  } cases[] = {
      {dir + "/flat.png", dir + "/map.png",
       "flat.png: no depth found: nothing in the picture repeats"},
      {dir + "/small.png", dir + "/map.png",
       "small.png: no depth found: the picture is smaller than 64 x 8 pixels"},
      {stereogram, dir + "/folder", "disc.png: cannot write " + dir + "/folder"},
      {stereogram, dir + "/missing/map.png", "disc.png: cannot write " + dir + "/missing/map.png"},
  };
  // Failures on a picture exit with 1, not 2, and even with --json they print nothing on standard
  // output.
  for (const Case& c : cases) {
    const ProgramRun r = Run({"--json", "--disparity", c.output, c.input});
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << c.message;
  }
  EXPECT_FALSE(std::filesystem::exists(dir + "/map.png"));
  // The program does not create the missing parent folder.
  EXPECT_FALSE(std::filesystem::exists(dir + "/missing"));
  EXPECT_TRUE(std::filesystem::is_empty(dir + "/folder"));
}

}  // namespace
