// SPDX-License-Identifier: MIT
// nimbrel-cli's PNG files, written whole under a temporary name and then renamed into place.
#include "cli/png_write.h"

#include <png.h>

#include <bit>
#include <cstdio>
#include <string>

#include "cli/file_write.h"

namespace {

// What one writer hands to libpng: rows of rowBytes bytes, top row first.
struct PngRows {
  const unsigned char* rows;
  std::size_t rowBytes;
  int width;
  int height;
  int bitDepth;     // 8 or 16
  int colourType;   // PNG_COLOR_TYPE_RGB or PNG_COLOR_TYPE_GRAY
  bool pixelWords;  // RGB from pixel words: blue, green, red, top byte in memory
};

// libpng's error path jumps back here; nothing with a destructor lives across the jump.
bool WriteRows(std::FILE* file, const PngRows& picture) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, static_cast<png_uint_32>(picture.width),
               static_cast<png_uint_32>(picture.height), picture.bitDepth, picture.colourType,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // A revealed picture is black where the pattern repeats and noise where it does not: no row filter
  // helps such data, and choosing one per row costs more than the whole deflate. Unfiltered rows at
  // zlib's level 3 write a 4000 x 3000 result 2 to 4 times faster than libpng's defaults (adaptive
  // filters, level 6), in a file at most 9 % larger and mostly smaller.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_set_compression_level(png, 3);
  png_write_info(png, info);
  if (picture.pixelWords) {
    // Swap to RGB and strip the fourth byte.
    png_set_bgr(png);
    png_set_filler(png, 0, PNG_FILLER_AFTER);
  }
  if (picture.bitDepth == 16 && std::endian::native == std::endian::little) png_set_swap(png);
  for (int y = 0; y < picture.height; ++y)
    png_write_row(png, picture.rows + static_cast<std::size_t>(y) * picture.rowBytes);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}



bool WritePng(const std::string& path, const PngRows& picture) {
  const auto write = [](std::FILE* file, const void* rows) {
    return WriteRows(file, *static_cast<const PngRows*>(rows));
  };
  return WriteFileWhole(path, write, &picture);
}

}  // namespace

bool WritePngRgb(const std::string& path, const PixelWord* pixels, int width, int height) {
  return WritePng(path, {reinterpret_cast<const unsigned char*>(pixels),
                         static_cast<std::size_t>(width) * sizeof(PixelWord), width, height, 8,
                         PNG_COLOR_TYPE_RGB, true});
}

bool WritePngGrey8(const std::string& path, const std::uint8_t* values, int width, int height) {
  return WritePng(path, {values, static_cast<std::size_t>(width), width, height, 8,
                         PNG_COLOR_TYPE_GRAY, false});
}

bool WritePngGrey16(const std::string& path, const std::uint16_t* values, int width, int height) {
  return WritePng(path, {reinterpret_cast<const unsigned char*>(values),
                         static_cast<std::size_t>(width) * sizeof(std::uint16_t), width, height, 16,
                         PNG_COLOR_TYPE_GRAY, false});
}
