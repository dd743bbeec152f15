// SPDX-License-Identifier: MIT
// The store's file load: every format's size, depth and exact pixels from the project's own small
// files, hostile bytes refused without a trace, and the order and rules of the decoder registry.
#include <cstdio>  // jpeglib.h needs FILE

#include <jpeglib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "shell/acquisition.h"
#include "support/limited_load.h"
#include "support/test_support.h"

namespace {

using namespace std::literals;

std::string FixturePath(const std::string& name) { return FixturesDir() + "/acquisition/" + name; }

std::string Fixture(const std::string& name) {
  std::string bytes = ReadFile(FixturePath(name));
  EXPECT_FALSE(bytes.empty()) << "missing fixture " << name;
  return bytes;
}

std::vector<std::uint32_t> ExpectedWords(const std::string& name) {
  std::string raw = Fixture(name + ".words");
  std::vector<std::uint32_t> words(raw.size() / 4);
  std::memcpy(words.data(), raw.data(), words.size() * 4);
  return words;
}

bool LoadBytes(const std::string& bytes) {
  return LoadImageMemory(0, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

void Put32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}
void Put16BigEndian(std::string& bytes, std::size_t at, unsigned value) {
  bytes[at] = static_cast<char>((value >> 8) & 0xFF);
  bytes[at + 1] = static_cast<char>(value & 0xFF);
}
void Put32BigEndian(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (24 - 8 * i)) & 0xFF);
}

// A PNG chunk with its CRC, for hand-made headers.
std::string PngChunk(const std::string& kind, const std::string& body);

class Acquisition : public ::testing::Test {
 protected:
  void SetUp() override {
    if (FixturesDir().empty()) GTEST_SKIP() << "NIMBREL_FIXTURES is not set";
    RegisterImageDecoders();
    // Every load must leave no trace of an earlier image 0, whatever its outcome.
    ASSERT_TRUE(CreateImage(0, 2, 2, 24));
  }
  void TearDown() override { FreeImage(0); }
};

// ---------------------------------------------------------------------------------------------
// Every row of the format table, from files the project made with its own script.

struct LoadCase {
  const char* file;
  int width;
  int height;
  int depth;
  int tolerance;  // per channel; lossy colour JPEG only
};

const LoadCase LoadCases[] = {
    // BMP: 1/4/8/16/24/32 bits, bottom-up and top-down, bit fields, OS/2, run-length.
    {"bmp_1bit.bmp", 5, 3, 24, 0},
    {"bmp_4bit.bmp", 5, 3, 24, 0},
    {"bmp_8bit.bmp", 6, 4, 24, 0},
    {"bmp_8bit_topdown.bmp", 6, 4, 24, 0},
    {"bmp_16bit_555.bmp", 3, 2, 24, 0},
    {"bmp_16bit_565.bmp", 3, 2, 24, 0},
    {"bmp_24bit.bmp", 5, 3, 24, 0},
    {"bmp_32bit_no_alpha.bmp", 3, 2, 32, 0},  // all fourth bytes 0: opaque
    {"bmp_32bit_alpha.bmp", 3, 2, 32, 0},     // any nonzero: kept as they are
    {"bmp_32bit_v5_fields.bmp", 3, 2, 32, 0},
    {"bmp_os2.bmp", 4, 2, 24, 0},
    {"bmp_rle8.bmp", 8, 4, 24, 0},  // a move and an early end leave black
    {"bmp_rle4.bmp", 6, 2, 24, 0},  // runs past the row's end are clipped
    // Icons become ordinary pictures.
    {"ico_24bit.ico", 3, 2, 24, 0},
    {"ico_32bit_mask.ico", 3, 2, 32, 0},
    {"ico_32bit_alpha.ico", 3, 2, 32, 0},
    {"ico_choice.ico", 2, 2, 24, 0},
    {"ico_png.ico", 3, 2, 32, 0},
    // JPEG 2000 codestreams.
    {"j2k_rgb.j2k", 5, 4, 24, 0},
    {"j2k_rgba.j2k", 5, 4, 32, 0},
    {"j2k_rgb12.j2k", 5, 4, 24, 0},  // 12-bit samples shifted right by 8
    // JPEG.
    {"jpeg_grey.jpg", 16, 8, 24, 0},  // red = green = blue
    {"jpeg_rgb.jpg", 16, 8, 24, 2},
    {"jpeg_cmyk.jpg", 16, 8, 24, 0},
    // PNG.
    {"png_grey1.png", 5, 3, 24, 0},
    {"png_grey4.png", 5, 3, 24, 0},
    {"png_grey8.png", 5, 3, 24, 0},
    {"png_grey16.png", 5, 3, 24, 0},  // high byte
    {"png_rgb8.png", 5, 3, 24, 0},
    {"png_rgb16.png", 5, 3, 24, 0},
    {"png_palette4.png", 5, 3, 24, 0},
    {"png_palette_trns.png", 5, 3, 32, 0},
    {"png_grey_trns.png", 5, 3, 32, 0},
    {"png_rgb_trns.png", 5, 3, 32, 0},
    {"png_grey_alpha8.png", 5, 3, 32, 0},
    {"png_rgba8.png", 5, 3, 32, 0},
    {"png_rgba16.png", 5, 3, 32, 0},
    {"png_rgb8_interlaced.png", 9, 9, 24, 0},
    {"png_iccp_short.png", 5, 3, 24, 0},  // libpng warns ("iCCP: too short")
    {"png_extra_rows.png", 5, 3, 24, 0},  // libpng warns ("Too much image data")
    // TGA: both origins, 16/24/32 bits, run-length packets across rows, skipped fields.
    {"tga_24bit_bottom.tga", 4, 3, 24, 0},
    {"tga_24bit_top.tga", 4, 3, 24, 0},
    {"tga_32bit_top.tga", 4, 3, 32, 0},
    {"tga_16bit_bottom.tga", 4, 3, 24, 0},
    {"tga_24bit_id_cmap.tga", 4, 3, 24, 0},
    {"tga_24bit_cmap15.tga", 4, 3, 24, 0},  // 15-bit map entries take two bytes each
    {"tga_rle24_bottom.tga", 4, 3, 24, 0},
    {"tga_rle32_top.tga", 4, 3, 32, 0},
    // TIFF: always 32 bits, as libtiff's RGBA reader delivers.
    {"tiff_rgb.tif", 4, 3, 32, 0},
    {"tiff_rgb_lzw.tif", 4, 3, 32, 0},
    {"tiff_rgb_deflate8.tif", 4, 3, 32, 0},
    {"tiff_rgb_packbits.tif", 4, 3, 32, 0},
    {"tiff_grey.tif", 4, 3, 32, 0},
    {"tiff_rgba.tif", 4, 3, 32, 0},
};

int ChannelDistance(std::uint32_t a, std::uint32_t b) {
  int worst = 0;
  for (int shift = 0; shift < 32; shift += 8) {
    int d = std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF));
    worst = std::max(worst, d);
  }
  return worst;
}

void ExpectPicture(const std::string& label, int width, int height, int depth,
                   const std::vector<std::uint32_t>& want, int tolerance) {
  ASSERT_TRUE(ImageExists(0)) << label;
  EXPECT_EQ(ImageWidth(0), width) << label;
  EXPECT_EQ(ImageHeight(0), height) << label;
  EXPECT_EQ(ImageDepth(0), depth) << label;
  std::vector<std::uint32_t> got = GetImage(0);
  ASSERT_EQ(got.size(), want.size()) << label;
  int wrong = 0;
  for (std::size_t i = 0; i < got.size() && wrong < 4; ++i) {
    if (ChannelDistance(got[i], want[i]) > tolerance) {
      ADD_FAILURE() << label << " pixel (" << i % width << ", " << i / width << "): got 0x" << std::hex
                    << got[i] << ", want 0x" << want[i];
      ++wrong;
    }
  }
}

TEST_F(Acquisition, FormatTableFixturesLoadExactly) {
  for (const LoadCase& c : LoadCases) {
    EXPECT_TRUE(LoadImageFile(0, FixturePath(c.file))) << c.file;
    ExpectPicture(c.file, c.width, c.height, c.depth, ExpectedWords(c.file), c.tolerance);
  }
}

TEST_F(Acquisition, GreyJpegHasEqualChannels) {
  ASSERT_TRUE(LoadImageFile(0, FixturePath("jpeg_grey.jpg")));
  for (std::uint32_t w : GetImage(0)) {
    EXPECT_EQ((w >> 16) & 0xFF, (w >> 8) & 0xFF);
    EXPECT_EQ((w >> 8) & 0xFF, w & 0xFF);
    EXPECT_EQ(w >> 24, 0u);
  }
}

// A JPEG made with libjpeg itself, every component at full resolution; makeRow(y, samples) fills
// row y with width x components samples of the input colour space.
template <typename RowMaker>
std::string CompressJpeg(int width, int height, J_COLOR_SPACE input, J_COLOR_SPACE stored,
                         int quality, bool progressive, RowMaker makeRow) {
  jpeg_compress_struct c{};
  jpeg_error_mgr errors{};
  c.err = jpeg_std_error(&errors);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = static_cast<JDIMENSION>(width);
  c.image_height = static_cast<JDIMENSION>(height);
  c.input_components = input == JCS_CMYK ? 4 : 3;
  c.in_color_space = input;
  jpeg_set_defaults(&c);
  jpeg_set_colorspace(&c, stored);
  jpeg_set_quality(&c, quality, TRUE);
  for (int i = 0; i < c.num_components; ++i) {
    c.comp_info[i].h_samp_factor = 1;
    c.comp_info[i].v_samp_factor = 1;
  }
  if (progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  std::vector<unsigned char> row(static_cast<std::size_t>(width) * c.input_components);
  while (c.next_scanline < c.image_height) {
    makeRow(static_cast<int>(c.next_scanline), row.data());
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&c, rows, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::string bytes(reinterpret_cast<char*>(out), size);
  std::free(out);
  return bytes;
}

// CMYK and YCCK made with libjpeg itself (Pillow cannot write YCCK). libjpeg stores the samples as
// given and delivers them back the same way; the loader makes red = C*K/255 and so on.
std::string CompressFourChannels(bool ycck, const unsigned char inks[2][4]) {
  return CompressJpeg(16, 8, JCS_CMYK, ycck ? JCS_YCCK : JCS_CMYK, 100, false,
                      [&](int, unsigned char* row) {
                        for (int x = 0; x < 16; ++x) std::memcpy(row + 4 * x, inks[x / 8], 4);
                      });
}

// A smooth picture of side x side: red follows x, green y, blue x + y. Cheap to compress.
unsigned GradientLevel(int value, int span) { return static_cast<unsigned>(value * 255 / span); }
std::uint32_t GradientWord(int x, int y, int side) {
  return GradientLevel(x, side - 1) << 16 | GradientLevel(y, side - 1) << 8 |
         GradientLevel(x + y, 2 * side - 2);
}
std::string ProgressiveGradientJpeg(int side) {
  return CompressJpeg(side, side, JCS_RGB, JCS_YCbCr, 90, true, [side](int y, unsigned char* row) {
    for (int x = 0; x < side; ++x) {
      const std::uint32_t word = GradientWord(x, y, side);
      row[3 * x] = static_cast<unsigned char>(word >> 16);
      row[3 * x + 1] = static_cast<unsigned char>(word >> 8);
      row[3 * x + 2] = static_cast<unsigned char>(word);
    }
  });
}

TEST_F(Acquisition, CmykAndYcckJpegMultiplyByBlack) {
  const unsigned char inks[2][4] = {{30, 200, 90, 40}, {250, 5, 128, 255}};
  struct {
    bool ycck;
    int tolerance;  // YCCK passes through YCbCr and back
  } cases[] = {{false, 0}, {true, 2}};
  for (auto c : cases) {
    std::string bytes = CompressFourChannels(c.ycck, inks);
    ASSERT_TRUE(LoadBytes(bytes)) << (c.ycck ? "YCCK" : "CMYK");
    std::vector<std::uint32_t> want;
    for (int y = 0; y < 8; ++y) {
      for (int x = 0; x < 16; ++x) {
        const unsigned char* k = inks[x / 8];
        want.push_back(static_cast<std::uint32_t>((k[0] * k[3] / 255) << 16 | (k[1] * k[3] / 255) << 8 |
                                                  (k[2] * k[3] / 255)));
      }
    }
    ExpectPicture(c.ycck ? "YCCK" : "CMYK", 16, 8, 24, want, c.tolerance);
  }
}

// A progressive picture keeps all its coefficients in memory while it loads: at 7000 x 7000 with
// three full-size components that is 294 MB, more than the base allowance, in a file of about a
// megabyte. A real picture of that size must load.
TEST_F(Acquisition, LargeProgressiveJpegLoads) {
  const int side = 7000;
  const std::string bytes = ProgressiveGradientJpeg(side);
  ASSERT_TRUE(LoadBytes(bytes)) << bytes.size() << " bytes";
  const ImageWords image = AccessImage(0);
  ASSERT_EQ(image.width, side);
  ASSERT_EQ(image.height, side);
  EXPECT_EQ(image.depth, 24);
  for (int y : {0, 1, 2345, 4567, side - 1}) {
    for (int x : {0, 1, 3210, 6543, side - 1}) {
      const std::uint32_t got = image.words[static_cast<std::size_t>(y) * side + x];
      EXPECT_LE(ChannelDistance(got, GradientWord(x, y, side)), 3)
          << "(" << x << ", " << y << "): got 0x" << std::hex << got;
    }
  }
}

// Variants of the fixtures with one header field changed, and what each must load as.
std::vector<std::uint32_t> FlipRows(const std::vector<std::uint32_t>& words, int width) {
  std::vector<std::uint32_t> flipped;
  for (std::size_t row = words.size() / width; row-- > 0;)
    flipped.insert(flipped.end(), words.begin() + row * width, words.begin() + (row + 1) * width);
  return flipped;
}

TEST_F(Acquisition, HeaderVariantsLoadAsTheyShould) {
  {
    // Top-down 32 bits without alpha: opaque like the bottom-up file, over every row.
    std::string b = Fixture("bmp_32bit_no_alpha.bmp");
    Put32(b, 22, static_cast<std::uint32_t>(-2));
    ASSERT_TRUE(LoadBytes(b));
    ExpectPicture("top-down 32-bit BMP", 3, 2, 32, FlipRows(ExpectedWords("bmp_32bit_no_alpha.bmp"), 3), 0);
  }
  {
    // A bits offset that points into the colour table is never right: the bits follow the table.
    std::string b = Fixture("bmp_8bit.bmp");
    Put32(b, 10, 54);
    ASSERT_TRUE(LoadBytes(b));
    ExpectPicture("BMP offset inside the table", 6, 4, 24, ExpectedWords("bmp_8bit.bmp"), 0);
  }
  {
    // The origin bit alone turns the picture over.
    std::string b = Fixture("tga_24bit_bottom.tga");
    b[17] = 0x20;
    ASSERT_TRUE(LoadBytes(b));
    ExpectPicture("TGA origin bit set on bottom-up rows", 4, 3, 24,
                  FlipRows(ExpectedWords("tga_24bit_bottom.tga"), 4), 0);
  }
}

// ---------------------------------------------------------------------------------------------
// Files no route takes.

TEST_F(Acquisition, FilesNoRouteTakesAreRefused) {
  const char* const files[] = {
      "cursor.cur",                 // cursors are not icons
      "j2k_grey.j2k",               // one component
      "jp2_boxed.jp2",              // boxed JP2, not a codestream
      "tiff_compression6.tif",      // old-style JPEG
      "tiff_compression32946.tif",  // the old code of Deflate
      "tiff_bigtiff.tif",           // libtiff reads it; only classic TIFF is taken
  };
  for (const char* file : files) {
    ASSERT_TRUE(CreateImage(0, 2, 2, 24));
    EXPECT_FALSE(LoadImageFile(0, FixturePath(file))) << file;
    EXPECT_FALSE(ImageExists(0)) << file;
  }
}

TEST_F(Acquisition, MissingFileAndDirectoryFreeTheImage) {
  const std::string paths[] = {FixturePath("no-such-file.png"), FixturesDir(), ""};
  for (const std::string& path : paths) {
    ASSERT_TRUE(CreateImage(0, 2, 2, 24));
    EXPECT_FALSE(LoadImageFile(0, path)) << path;
    EXPECT_FALSE(ImageExists(0)) << path;
  }
}

// ---------------------------------------------------------------------------------------------
// Hostile bytes: truncations, sizes that do not fit, absurd dimensions. Each must be refused, and
// under the sanitizers nothing may be read outside the data.

// Hand-made bytes.
struct Bytes {
  std::string_view bytes;
  const char* why;
};
const Bytes HostileBytes[] = {
    {"", "empty"},
    {"B", "one byte"},
    {"BM", "BM alone"},
    {"BM\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0"sv, "BM and a short header"},
    {"\0\0\1\0\x4F\0\0\0"sv, "icon directory of 79 entries in 8 bytes"},
    {"\xFF\xD8", "JPEG start marker only"},
};

// Fixtures cut after `keep` bytes (counted from the end when negative).
struct Cut {
  const char* fixture;
  long keep;
  const char* why;
};
const Cut HostileCuts[] = {
    {"bmp_8bit.bmp", 30, "BMP cut inside the header"},  // 6x4, 20 colours, bits at 134
    {"bmp_8bit.bmp", 60, "BMP cut inside the colour table"},
    {"bmp_8bit.bmp", -9, "BMP cut inside the pixels"},
    {"bmp_rle8.bmp", -25, "BMP run-length cut in a literal run"},
    {"ico_png.ico", -20, "icon PNG entry cut short"},
    {"tga_24bit_bottom.tga", 18, "TGA header only"},
    {"tga_24bit_bottom.tga", -1, "TGA cut in the pixels"},
    {"png_rgb8.png", 8, "PNG signature only"},
    {"png_rgb8.png", -20, "PNG cut inside IDAT"},
    {"jpeg_grey.jpg", 100, "JPEG cut in the header"},
    {"j2k_rgb.j2k", 5, "JPEG 2000 start markers only"},
    {"j2k_rgb.j2k", 80, "JPEG 2000 cut after the header"},
    {"tiff_rgb.tif", 8, "TIFF header only"},
    {"tiff_rgb.tif", 20, "TIFF cut in the directory"},
};

// Fixtures with one field rewritten: `width` bytes at `offset` bytes past the first `after` in the
// file ("" for its start; a negative offset counts from the end), little-endian, or big-endian for
// a negative width. Rows next to each other with the same `why` change one file together.
struct Patch {
  const char* fixture;
  std::string_view after;
  long offset;
  int width;
  std::uint32_t value;
  const char* why;
};
const Patch HostilePatches[] = {
    {"bmp_8bit.bmp", "", 18, 4, 0, "BMP width 0"},
    {"bmp_8bit.bmp", "", 18, 4, 40000, "BMP width 40000"},
    {"bmp_8bit.bmp", "", 22, 4, 0x80000000u, "BMP height INT_MIN"},
    {"bmp_8bit.bmp", "", 10, 4, 0x7FFFFFFFu, "BMP bits offset past the end"},
    {"bmp_8bit.bmp", "", -8, 1, 200, "BMP index outside the colour table"},
    {"bmp_8bit.bmp", "", 28, 2, 2, "BMP 2 bits per pixel"},
    {"bmp_8bit.bmp", "", 30, 4, 4, "BMP embedded JPEG"},
    {"bmp_8bit.bmp", "", 14, 4, 66, "BMP header size 66"},
    {"bmp_24bit.bmp", "", 18, 4, 3158064, "BMP 3158064x48 in a few bytes"},
    {"bmp_24bit.bmp", "", 22, 4, 48, "BMP 3158064x48 in a few bytes"},
    {"bmp_rle8.bmp", "", 22, 4, static_cast<std::uint32_t>(-4), "BMP run-length top-down"},
    {"bmp_rle8.bmp", "", 18, 4, 2554, "BMP run-length 2554x18803 from a few bytes"},
    {"bmp_rle8.bmp", "", 22, 4, 18803, "BMP run-length 2554x18803 from a few bytes"},
    {"ico_24bit.ico", "", 18, 4, 0x7FFFFFFFu, "icon entry offset 2^31-1"},
    {"ico_24bit.ico", "", 14, 4, 0xFFFFFFF9u, "icon entry length past the end"},
    {"ico_24bit.ico", "", 14, 4, 60, "icon entry shorter than its bitmap"},
    {"ico_24bit.ico", "", 26, 4, 65535, "icon bitmap 65535x65535"},
    {"ico_24bit.ico", "", 30, 4, 2 * 65535, "icon bitmap 65535x65535"},
    {"tga_24bit_bottom.tga", "", 12, 2, 0, "TGA width 0"},
    {"tga_24bit_bottom.tga", "", 12, 2, 40000, "TGA width 40000"},
    {"tga_rle24_bottom.tga", "", 12, 2, 22627, "TGA run-length 22627x26435 in a few bytes"},
    {"tga_rle24_bottom.tga", "", 14, 2, 26435, "TGA run-length 22627x26435 in a few bytes"},
    {"png_rgb8.png", "", -16, -4, 0, "PNG bad IDAT CRC"},  // the 4 bytes before IEND's 12
    {"png_rgb8.png", "", 16, -4, 0, "PNG width 0 (bad IHDR CRC too)"},
    {"jpeg_grey.jpg", "\xFF\xC0", 5, -2, 30000, "JPEG 30000x30000 in a few hundred bytes"},
    {"jpeg_grey.jpg", "\xFF\xC0", 7, -2, 30000, "JPEG 30000x30000 in a few hundred bytes"},
    {"jpeg_grey.jpg", "\xFF\xC0", 5, -2, 0, "JPEG height 0"},
    {"j2k_rgb.j2k", "", 8, -4, 203, "JPEG 2000 203x2097304"},
    {"j2k_rgb.j2k", "", 12, -4, 2097304, "JPEG 2000 203x2097304"},
    {"tiff_rgb.tif", "", 4, 4, 0x7FFFFFF0u, "TIFF directory past the end"},
    // Directory entries: the tag and its type, then the count and the value.
    {"tiff_grey.tif", "\x02\x01\x03\x00"sv, 8, 2, 64,
     "TIFF the RGBA reader cannot read (64-bit samples)"},
    {"tiff_rgb.tif", "\x00\x01\x04\x00"sv, 8, 4, 40000, "TIFF width 40000"},
};

struct HostileCase {
  std::string why;
  std::string bytes;
};

std::vector<HostileCase> HostileCases() {
  std::vector<HostileCase> cases;
  for (const Bytes& b : HostileBytes) cases.push_back({b.why, std::string(b.bytes)});
  for (const Cut& cut : HostileCuts) {
    std::string bytes = Fixture(cut.fixture);
    bytes.resize(cut.keep >= 0 ? std::min<std::size_t>(cut.keep, bytes.size())
                               : bytes.size() + cut.keep);
    cases.push_back({cut.why, bytes});
  }
  for (const Patch& patch : HostilePatches) {
    if (cases.back().why != patch.why) cases.push_back({patch.why, Fixture(patch.fixture)});
    std::string& bytes = cases.back().bytes;
    const std::size_t anchor = bytes.find(patch.after);
    EXPECT_NE(anchor, std::string::npos) << patch.why;
    if (anchor == std::string::npos) continue;
    const std::size_t at = patch.offset >= 0 ? anchor + patch.offset : bytes.size() + patch.offset;
    const int width = std::abs(patch.width);
    for (int i = 0; i < width; ++i) {
      const int shift = 8 * (patch.width > 0 ? i : width - 1 - i);
      bytes.at(at + i) = static_cast<char>(patch.value >> shift);
    }
  }
  // Made from pieces of fixtures.
  const std::string tga = Fixture("tga_24bit_bottom.tga");  // 4x3 = 12 pixels
  cases.push_back({"TGA run packet past the picture",
                   tga.substr(0, 2) + '\x0A' + tga.substr(3, 15) + "\xFF\x01\x02\x03"});
  const std::string png = Fixture("png_rgb8.png");
  const std::string ihdr30000 = std::string("\0\0\x75\x30\0\0\x75\x30\x08\x02\0\0\0", 13);
  const std::string emptyIdat = PngChunk("IDAT", std::string("\x78\x9c\x03\0\0\0\0\1", 8));
  cases.push_back({"PNG 30000x30000 from a few bytes",
                   png.substr(0, 8) + PngChunk("IHDR", ihdr30000) + emptyIdat + PngChunk("IEND", "")});
  const std::string ihdrHuge = std::string("\0\x0E\x47\x8C\0\x0D\x0A\x1A\x08\0\0\0\0", 13);
  cases.push_back({"PNG IHDR 935820x854554",
                   png.substr(0, 8) + PngChunk("IHDR", ihdrHuge) + PngChunk("IEND", "")});
  // A text chunk claiming 2 GB: libpng only calls that benign, and would allocate it.
  cases.push_back({"PNG huge tEXt chunk", png.substr(0, 33) + std::string("\x7F\xFF\xFF\xF0tEXt", 8) +
                                              std::string(16, 'a')});
  return cases;
}

std::string PngChunk(const std::string& kind, const std::string& body) {
  // CRC-32 as PNG defines it, bit by bit: these chunks are tiny.
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : kind + body) {
    crc ^= byte;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  crc ^= 0xFFFFFFFFu;
  std::string out(4, '\0');
  Put32BigEndian(out, 0, static_cast<std::uint32_t>(body.size()));
  out += kind + body;
  std::string tail(4, '\0');
  Put32BigEndian(tail, 0, crc);
  return out + tail;
}

TEST_F(Acquisition, HostileBytesAreRefused) {
  for (const HostileCase& c : HostileCases()) {
    ASSERT_TRUE(CreateImage(0, 2, 2, 24));
    EXPECT_FALSE(LoadBytes(c.bytes)) << c.why;
    EXPECT_FALSE(ImageExists(0)) << c.why;
  }
}

// The decoders are registered here too: on Windows the child is a fresh start of this program.
int LoadFileInChild(const std::string& path) {
  RegisterImageDecoders();
  return LoadImageFile(0, path) ? 1 : 0;
}

// A chunk's claimed length is never allocated. libpng calls a chunk over its limit only a warning;
// for these kinds it would then allocate and zero the claimed 512 MiB before finding the data
// missing. Each file loads in a child whose memory must stay far below the claim.
TEST_F(Acquisition, ClaimedPngChunkLengthsAreNotAllocated) {
  const std::string dir = MakeTempDir();
  ASSERT_FALSE(dir.empty());
  const std::string png = Fixture("png_rgb8.png");
  for (const char* kind : {"tEXt", "zTXt", "iTXt", "sPLT", "pCAL", "sCAL"}) {
    std::string claim = std::string(4, '\0') + kind;
    Put32BigEndian(claim, 0, 512u << 20);
    const std::string path =
        WriteFile(dir + "/" + kind + ".png", png.substr(0, 33) + claim + std::string(16, 'a'));
    const LimitedLoad child = LoadInLimitedChild(LoadFileInChild, path, 20, 2048);
    EXPECT_EQ(static_cast<int>(child.outcome), static_cast<int>(LoadOutcome::Finished)) << kind;
    EXPECT_EQ(child.route, 0) << kind;
    EXPECT_LT(child.maxRssKb, 128 * 1024) << kind;
  }
  std::filesystem::remove_all(dir);
}

// A complete JPEG 2000 codestream of side x side in three 8-bit components, every sample at the
// middle level: one tile, no wavelet levels, one empty packet per component. 90 bytes at any size.
std::string FlatCodestream(std::uint32_t side) {
  std::string b = std::string("\xFF\x4F\xFF\x51\x00\x2F\x00\x00", 8) + std::string(32, '\0') +
                  std::string("\x00\x03\x07\x01\x01\x07\x01\x01\x07\x01\x01", 11) +
                  // COD: one layer, no wavelet levels, 64x64 code blocks, reversible; QCD: none.
                  std::string("\xFF\x52\x00\x0C\x00\x00\x00\x01\x00\x00\x04\x04\x00\x01", 14) +
                  std::string("\xFF\x5C\x00\x04\x40\x40", 6) +
                  // One tile part of 17 bytes: SOT, SOD and three empty packets; then the end.
                  std::string("\xFF\x90\x00\x0A\x00\x00\x00\x00\x00\x11\x00\x01\xFF\x93", 14) +
                  std::string("\x00\x00\x00\xFF\xD9", 5);
  for (std::size_t at : {8, 12, 24, 28}) Put32BigEndian(b, at, side);  // picture and tile size
  return b;
}

// Files whose headers claim more than their bytes can hold are refused before the decoder's memory
// is taken, while the same kind of file at a size its bytes can carry loads.
TEST_F(Acquisition, ClaimsBeyondWhatTheBytesHoldAreRefused) {
  std::string bigJpeg = ProgressiveGradientJpeg(64);
  const std::size_t sof = bigJpeg.find("\xFF\xC2");
  Put16BigEndian(bigJpeg, sof + 5, 16000);
  Put16BigEndian(bigJpeg, sof + 7, 16000);
  const std::string comment = std::string("\xFF\xFE\xFF\xFF", 4) + std::string(65533, 'c');
  bigJpeg.insert(2, comment + comment);
  const struct {
    const char* what;
    std::string bytes;
    bool loads;
  } cases[] = {
      {"flat JPEG 2000 codestream 100x100", FlatCodestream(100), true},
      {"flat JPEG 2000 codestream 9472x9472: over 2^28 samples in 90 bytes", FlatCodestream(9472),
       false},
      {"progressive JPEG 64x64", ProgressiveGradientJpeg(64), true},
      // 1.5 GB of coefficients; the comments make the file large enough for its pixel count only.
      {"the same made 16000x16000 in 131 KB", bigJpeg, false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(CreateImage(0, 2, 2, 24));
    EXPECT_EQ(LoadBytes(c.bytes), c.loads) << c.what;
    EXPECT_EQ(ImageExists(0), c.loads) << c.what;
  }
}

// ---------------------------------------------------------------------------------------------
// The registry: trial order, the first accepting probe decides, cleared state, release always.

struct SpyLog {
  int probes = 0;
  int decodes = 0;
  int releases = 0;
  bool stateWasClear = true;
};
SpyLog FirstLog;
SpyLog SecondLog;

// "SPY!" at offset 0 or 6 (after an icon directory); byte 4 says what the first spy does:
// 'a' accept and decode, 'f' accept and fail the decode, 'w' accept with width 40000,
// 'd' decline after scribbling on the state. The second spy accepts whatever the first declines.
bool SpyBytes(const unsigned char* data, std::size_t size) {
  return size >= 5 && std::memcmp(data, "SPY!", 4) == 0;
}
bool Marked(const unsigned char* data, std::size_t size) {
  return SpyBytes(data, size) || (size >= 11 && SpyBytes(data + 6, size - 6));
}
char Mode(const unsigned char* data) { return static_cast<char>(SpyBytes(data, 5) ? data[4] : data[10]); }

bool FirstProbe(const unsigned char* data, std::size_t size, DecoderState& st) {
  ++FirstLog.probes;
  if (st.width != 0 || st.height != 0 || st.depth != 0 || st.state != nullptr) FirstLog.stateWasClear = false;
  if (!Marked(data, size)) return false;
  char mode = Mode(data);
  if (mode == 'd') {
    st = DecoderState{7, 7, 24, &FirstLog};
    return false;
  }
  st = DecoderState{mode == 'w' ? 40000 : 2, mode == 'f' ? 2 : 1, 24, &FirstLog};
  return true;
}
bool FirstDecode(DecoderState& st, std::uint32_t* pixels, int stride) {
  ++FirstLog.decodes;
  EXPECT_EQ(stride, st.width * 4);
  pixels[0] = 0x123456;
  pixels[1] = 0x654321;
  return st.state == &FirstLog && st.height == 1;  // a height of 2 marks the failing case
}
void FirstRelease(DecoderState&) { ++FirstLog.releases; }

bool SecondProbe(const unsigned char* data, std::size_t size, DecoderState& st) {
  ++SecondLog.probes;
  if (st.width != 0 || st.height != 0 || st.depth != 0 || st.state != nullptr) SecondLog.stateWasClear = false;
  if (!Marked(data, size)) return false;
  st = DecoderState{1, 1, 32, nullptr};
  return true;
}
bool SecondDecode(DecoderState&, std::uint32_t* pixels, int) {
  ++SecondLog.decodes;
  pixels[0] = 0xFF00FF00u;
  return true;
}
void SecondRelease(DecoderState&) { ++SecondLog.releases; }

const ImageDecoder FirstSpy{"first spy", FirstProbe, FirstDecode, FirstRelease};
const ImageDecoder SecondSpy{"second spy", SecondProbe, SecondDecode, SecondRelease};

class Registry : public Acquisition {
 protected:
  void SetUp() override {
    Acquisition::SetUp();
    RegisterImageDecoder(&FirstSpy);
    RegisterImageDecoder(&SecondSpy);
    RegisterImageDecoder(&FirstSpy);  // a second registration changes nothing
    FirstLog = SpyLog{};
    SecondLog = SpyLog{};
  }
};

TEST_F(Registry, ProbesInOrderAndTheFirstAcceptingDecides) {
  struct Case {
    const char* what;
    std::string bytes;
    bool loads;
    int firstProbes, firstDecodes, firstReleases;
    int secondProbes, secondDecodes, secondReleases;
    int width, depth;
  } cases[] = {
      {"first takes it", "SPY!a", true, 1, 1, 1, 0, 0, 0, 2, 24},
      {"first fails its decode: no other route", "SPY!f", false, 1, 1, 1, 0, 0, 0, 0, 0},
      {"first reports an impossible width: released, nothing made", "SPY!w", false, 1, 0, 1, 0, 0, 0,
       0, 0},
      {"first declines: second gets a cleared state", "SPY!d", true, 1, 0, 0, 1, 1, 1, 1, 32},
      {"data starting with BM goes to the BMP reader only", "BMSPY!a", false, 0, 0, 0, 0, 0, 0, 0, 0},
      {"a broken icon directory falls through to the decoders",
       std::string("\0\0\1\0\1\0SPY!a", 11), true, 1, 1, 1, 0, 0, 0, 2, 24},
      {"nobody's data: every probe asked once", "????????", false, 1, 0, 0, 1, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    FirstLog = SpyLog{};
    SecondLog = SpyLog{};
    ASSERT_TRUE(CreateImage(0, 2, 2, 24));
    EXPECT_EQ(LoadBytes(c.bytes), c.loads) << c.what;
    EXPECT_EQ(ImageExists(0), c.loads) << c.what;
    EXPECT_EQ(FirstLog.probes, c.firstProbes) << c.what;
    EXPECT_EQ(FirstLog.decodes, c.firstDecodes) << c.what;
    EXPECT_EQ(FirstLog.releases, c.firstReleases) << c.what;
    EXPECT_EQ(SecondLog.probes, c.secondProbes) << c.what;
    EXPECT_EQ(SecondLog.decodes, c.secondDecodes) << c.what;
    EXPECT_EQ(SecondLog.releases, c.secondReleases) << c.what;
    EXPECT_TRUE(FirstLog.stateWasClear && SecondLog.stateWasClear) << c.what;
    EXPECT_EQ(ImageWidth(0), c.width) << c.what;
    EXPECT_EQ(ImageDepth(0), c.depth) << c.what;
  }
}

TEST_F(Registry, BuiltInDecodersComeFirst) {
  // A PNG is taken by the PNG decoder; the spies registered after it are never asked.
  ASSERT_TRUE(LoadImageFile(0, FixturePath("png_rgb8.png")));
  EXPECT_EQ(FirstLog.probes, 0);
  EXPECT_EQ(SecondLog.probes, 0);
}

}  // namespace
