// SPDX-License-Identifier: MIT
// nimbrel-cli's PNG writers: exact pixels back in each of the three forms, and a failed write that
// leaves neither a partial file nor a damaged earlier one.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>

#include <thread>
#endif

#include "cli/png_write.h"
#include "support/test_support.h"

namespace {

std::vector<std::string> FolderNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A PNG as libpng's simplified reader gives it back: the file's own format flags, and its samples
// in `format` (16-bit grey files are taken as linear, so LINEAR_Y returns their values unchanged).
struct ReadBack {
  bool ok = false;
  png_uint_32 fileFormat = 0;
  png_uint_32 width = 0, height = 0;
  std::vector<unsigned char> bytes;
};

ReadBack ReadPng(const std::string& path, png_uint_32 format) {
  ReadBack back;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return back;
  back.fileFormat = image.format;
  back.width = image.width;
  back.height = image.height;
  image.format = format;
  back.bytes.resize(PNG_IMAGE_SIZE(image));
  back.ok = png_image_finish_read(&image, nullptr, back.bytes.data(), 0, nullptr) != 0;
  png_image_free(&image);
  return back;
}

// The file's image data inflated as zlib itself checks it (its Adler-32 sum and its end included),
// which libpng's reader does not ask for; the bytes inflated, or -1 when the stream is not whole.
long long InflatedImageData(const std::string& path) {
  const std::string file = ReadFile(path);
  std::string data;
  for (std::size_t at = 8; at + 12 <= file.size();) {
    const std::size_t length = static_cast<unsigned char>(file[at]) << 24 |
                               static_cast<unsigned char>(file[at + 1]) << 16 |
                               static_cast<unsigned char>(file[at + 2]) << 8 |
                               static_cast<unsigned char>(file[at + 3]);
    if (file.compare(at + 4, 4, "IDAT") == 0) data += file.substr(at + 8, length);
    at += 12 + length;
  }
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return -1;
  z.next_in = reinterpret_cast<unsigned char*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  std::vector<unsigned char> out(1 << 16);
  long long total = 0;
  int result = Z_OK;
  while (result == Z_OK) {
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    result = inflate(&z, Z_NO_FLUSH);
    total += static_cast<long long>(out.size() - z.avail_out);
  }
  const bool whole = result == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return whole ? total : -1;
}

constexpr int Width = 5, Height = 3;

const std::vector<std::uint32_t> Words = [] {
  std::vector<std::uint32_t> words;
  // Every top byte set: it must be dropped, not written as alpha or mixed into a channel.
  for (std::uint32_t i = 0; i < Width * Height; ++i) words.push_back(0xA5000000u | (i * 0x0F1D37u));
  return words;
}();
const std::vector<std::uint8_t> Grey8 = {0, 1, 2, 127, 128, 254, 255, 9, 8, 7, 6, 5, 4, 3, 200};
const std::vector<std::uint16_t> Grey16 = {0,      1,      0x00FF, 0x0100, 0x1234, 0xFEDC, 0xFFFF, 0x8000,
                                           0x7FFF, 0x0102, 0x0201, 40000,  16,     256,    65280};

TEST(PngWrite, EachFormBackExactly) {
  const std::string dir = MakeTempDir();
  ASSERT_FALSE(dir.empty());

  std::vector<unsigned char> rgb;
  for (const std::uint32_t w : Words)
    rgb.insert(rgb.end(), {static_cast<unsigned char>(w >> 16), static_cast<unsigned char>(w >> 8),
                           static_cast<unsigned char>(w)});
  std::vector<unsigned char> grey16Bytes(Grey16.size() * 2);
  std::memcpy(grey16Bytes.data(), Grey16.data(), grey16Bytes.size());  // native order, as read back

  struct Case {
    const char* name;
    std::function<bool(const std::string&)> write;
    png_uint_32 fileFormat;  // colour and 16-bit flags of the file; never alpha
    png_uint_32 readFormat;
    std::vector<unsigned char> expected;
  } cases[] = {
      {"rgb", [](const std::string& p) { return WritePngRgb(p, Words.data(), Width, Height); },
       PNG_FORMAT_RGB, PNG_FORMAT_RGB, rgb},
      {"grey8", [](const std::string& p) { return WritePngGrey8(p, Grey8.data(), Width, Height); },
       PNG_FORMAT_GRAY, PNG_FORMAT_GRAY, {Grey8.begin(), Grey8.end()}},
      {"grey16", [](const std::string& p) { return WritePngGrey16(p, Grey16.data(), Width, Height); },
       PNG_FORMAT_LINEAR_Y, PNG_FORMAT_LINEAR_Y, grey16Bytes},
  };
  for (const Case& c : cases) {
    const std::string path = dir + "/" + c.name + ".png";
    // Over an earlier file, as a second run into the same folder does.
    WriteFile(path, "an earlier result");
    ASSERT_TRUE(c.write(path)) << c.name;
    const ReadBack back = ReadPng(path, c.readFormat);
    ASSERT_TRUE(back.ok) << c.name;
    EXPECT_EQ(back.fileFormat, c.fileFormat) << c.name;
    EXPECT_EQ(back.width, static_cast<png_uint_32>(Width)) << c.name;
    EXPECT_EQ(back.height, static_cast<png_uint_32>(Height)) << c.name;
    EXPECT_EQ(back.bytes, c.expected) << c.name;
  }
  EXPECT_EQ(FolderNames(dir), (std::vector<std::string>{"grey16.png", "grey8.png", "rgb.png"}));
}

// Pictures larger than one slice of the deflate (about a MiB) and than one batch of slices (16),
// in every form: the slices join into one stream that reads back exactly.
TEST(PngWrite, LargePicturesBackExactly) {
  const std::string dir = MakeTempDir();
  ASSERT_FALSE(dir.empty());
  // Smooth stretches and noise, so that the deflate finds both long matches and none.
  std::uint32_t state = 12345;
  auto sample = [&state](int x, int y) {
    state = state * 1664525u + 1013904223u;
    return (x / 64 + y / 64) % 3 == 0 ? state >> 8 : static_cast<std::uint32_t>(x * 3 + y * 5);
  };
  constexpr int W = 900, H = 700;  // RGB: 1.9 MB, two slices
  std::vector<PixelWord> left(W * H);
  std::vector<unsigned char> rgbLeft;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const PixelWord w = left[y * W + x] = sample(x, y) & 0x00FFFFFFu;
      rgbLeft.insert(rgbLeft.end(), {static_cast<unsigned char>(w >> 16),
                                     static_cast<unsigned char>(w >> 8), static_cast<unsigned char>(w)});
    }
  constexpr int GW = 2048, GH = 4500;  // 16-bit grey: 18 MB, more than a batch of slices
  std::vector<std::uint16_t> grey(static_cast<std::size_t>(GW) * GH);
  for (int y = 0; y < GH; ++y)
    for (int x = 0; x < GW; ++x) grey[static_cast<std::size_t>(y) * GW + x] = static_cast<std::uint16_t>(sample(x, y));
  std::vector<unsigned char> greyBytes(grey.size() * 2);
  std::memcpy(greyBytes.data(), grey.data(), greyBytes.size());

  struct Case {
    const char* name;
    std::function<bool(const std::string&)> write;
    png_uint_32 format, width, height;
    int pixelBytes;
    const std::vector<unsigned char>& expected;
  } cases[] = {
      {"noisy", [&](const std::string& p) { return WritePngRgb(p, left.data(), W, H); },
       PNG_FORMAT_RGB, W, H, 3, rgbLeft},
      {"smooth", [&](const std::string& p) { return WritePngRgb(p, left.data(), W, H, PngContent::Smooth); },
       PNG_FORMAT_RGB, W, H, 3, rgbLeft},
      {"grey16", [&](const std::string& p) { return WritePngGrey16(p, grey.data(), GW, GH); },
       PNG_FORMAT_LINEAR_Y, GW, GH, 2, greyBytes},
  };
  for (const Case& c : cases) {
    const std::string path = dir + "/" + c.name + ".png";
    ASSERT_TRUE(c.write(path)) << c.name;
    const ReadBack back = ReadPng(path, c.format);
    ASSERT_TRUE(back.ok) << c.name;
    EXPECT_EQ(back.width, c.width) << c.name;
    EXPECT_EQ(back.height, c.height) << c.name;
    EXPECT_TRUE(back.bytes == c.expected) << c.name;
    EXPECT_EQ(InflatedImageData(path), static_cast<long long>(c.height) * (1 + c.width * c.pixelBytes))
        << c.name;
  }
  std::filesystem::remove_all(dir);
}

// Pictures made together a band of rows at a time (a 900-pixel one and a 1800-pixel one, more
// than a slice each): each reads back exactly, and one that cannot be written leaves the others
// written and no file of its own.
TEST(PngWrite, PicturesMadeTogether) {
  const std::string dir = MakeTempDir();
  ASSERT_FALSE(dir.empty());
  constexpr int W = 900, H = 700;
  // Row y of the narrow picture holds x * 7 + y, of the wide one x ^ y * 3 (any band, any thread).
  const auto make = [](const void*, int first, int end, PixelWord* const* rows) {
    for (int y = first; y < end; ++y)
      for (int x = 0; x < 2 * W; ++x) {
        if (x < W) rows[0][static_cast<std::size_t>(y - first) * W + x] = static_cast<PixelWord>(x * 7 + y) & 0xFFFFFFu;
        rows[1][static_cast<std::size_t>(y - first) * 2 * W + x] = static_cast<PixelWord>(x ^ (y * 3)) & 0xFFFFFFu;
      }
  };
  auto expected = [](int width, auto value) {
    std::vector<unsigned char> rgb;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < width; ++x) {
        const PixelWord w = value(x, y) & 0xFFFFFFu;
        rgb.insert(rgb.end(), {static_cast<unsigned char>(w >> 16), static_cast<unsigned char>(w >> 8),
                               static_cast<unsigned char>(w)});
      }
    return rgb;
  };
  const std::vector<unsigned char> narrow = expected(W, [](int x, int y) { return static_cast<PixelWord>(x * 7 + y); });
  const std::vector<unsigned char> wide = expected(2 * W, [](int x, int y) { return static_cast<PixelWord>(x ^ (y * 3)); });

  const std::vector<bool> written = WritePngRgbTogether(
      {{dir + "/narrow.png", W}, {dir + "/wide.png", 2 * W}}, H, PngContent::Smooth, make, nullptr);
  EXPECT_EQ(written, (std::vector<bool>{true, true}));
  const ReadBack backNarrow = ReadPng(dir + "/narrow.png", PNG_FORMAT_RGB);
  const ReadBack backWide = ReadPng(dir + "/wide.png", PNG_FORMAT_RGB);
  ASSERT_TRUE(backNarrow.ok && backWide.ok);
  EXPECT_EQ(backWide.width, static_cast<png_uint_32>(2 * W));
  EXPECT_TRUE(backNarrow.bytes == narrow);
  EXPECT_TRUE(backWide.bytes == wide);
  EXPECT_EQ(InflatedImageData(dir + "/wide.png"), static_cast<long long>(H) * (1 + 6 * W));

  const std::vector<bool> some = WritePngRgbTogether(
      {{dir + "/missing/narrow.png", W}, {dir + "/again.png", 2 * W}}, H, PngContent::Smooth, make,
      nullptr);
  EXPECT_EQ(some, (std::vector<bool>{false, true}));
  EXPECT_TRUE(ReadPng(dir + "/again.png", PNG_FORMAT_RGB).bytes == wide);
  EXPECT_EQ(FolderNames(dir), (std::vector<std::string>{"again.png", "narrow.png", "wide.png"}));
  std::filesystem::remove_all(dir);
}

TEST(PngWrite, FailedWriteLeavesTheFolderAsItWas) {
  const std::string dir = MakeTempDir();
  ASSERT_FALSE(dir.empty());
  const std::string earlier = WriteFile(dir + "/earlier.png", "an earlier result");
  std::filesystem::create_directory(dir + "/folder.png");
  struct Case {
    const char* why;
    std::string path;
    int width;
  } cases[] = {
      {"libpng refuses a header of width 0 half-way through", earlier, 0},
      {"a folder cannot be replaced by a file", dir + "/folder.png", Width},
      {"the folder to write in does not exist", dir + "/missing/x.png", Width},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(WritePngRgb(c.path, Words.data(), c.width, Height)) << c.why;
    EXPECT_FALSE(WritePngGrey8(c.path, Grey8.data(), c.width, Height)) << c.why;
    EXPECT_FALSE(WritePngGrey16(c.path, Grey16.data(), c.width, Height)) << c.why;
    const auto words = [](const void*, int first, int end, PixelWord* const* rows) {
      for (int y = first; y < end; ++y) std::copy_n(Words.data() + y * Width, Width, rows[0] + (y - first) * Width);
    };
    EXPECT_EQ(WritePngRgbTogether({{c.path, c.width}}, Height, PngContent::Smooth, words, nullptr),
              std::vector<bool>{false}) << c.why;
    EXPECT_EQ(ReadFile(earlier), "an earlier result") << c.why;
    EXPECT_EQ(FolderNames(dir), (std::vector<std::string>{"earlier.png", "folder.png"})) << c.why;
    EXPECT_TRUE(std::filesystem::is_directory(dir + "/folder.png")) << c.why;
  }
}

#ifndef _WIN32
TEST(PngWrite, LinksAreFollowedAndPermissionsKept) {
  const std::string dir = MakeTempDir();
  ASSERT_FALSE(dir.empty());
  const std::string target = WriteFile(dir + "/target.png", "an earlier result");
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  ASSERT_EQ(::symlink("target.png", (dir + "/link.png").c_str()), 0);

  ASSERT_TRUE(WritePngGrey8(dir + "/link.png", Grey8.data(), Width, Height));
  EXPECT_TRUE(std::filesystem::is_symlink(dir + "/link.png"));
  EXPECT_TRUE(ReadPng(target, PNG_FORMAT_GRAY).ok);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(FolderNames(dir), (std::vector<std::string>{"link.png", "target.png"}));
}

TEST(PngWrite, APipeIsWrittenIntoNotReplaced) {
  const std::string dir = MakeTempDir();
  ASSERT_FALSE(dir.empty());
  const std::string pipe = dir + "/pipe.png";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  std::string received;
  std::thread reader([&] { received = ReadFile(pipe); });
  const bool written = WritePngGrey16(pipe, Grey16.data(), Width, Height);
  reader.join();
  EXPECT_TRUE(written);
  EXPECT_EQ(received.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(std::filesystem::status(pipe).type(), std::filesystem::file_type::fifo);
  EXPECT_EQ(FolderNames(dir), (std::vector<std::string>{"pipe.png"}));
}
#endif

}  // namespace
