// SPDX-License-Identifier: MIT
// nimbrel-cli's PNG files: 8-bit RGB from pixel words, 8-bit and 16-bit grey from plain arrays.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "decode/pixel_buffer.h"

// Each writes a width x height picture (rows top-down, without padding) to `path` and returns true
// once the whole file is there. The file is written beside `path` under a temporary name and renamed
// onto it only when complete, so a failed write leaves no partial file and leaves a file already at
// `path` as it was. A `path` that names a device or a pipe is written directly; a symbolic link is
// followed, and the file it points to is the one replaced.

// What an RGB picture holds, which decides how its rows are packed (the pixels are the same).
enum class PngContent {
  Noisy,   // a revealed difference: black, and noise where the pattern does not repeat
  Smooth,  // a shaded view of a surface
};

// 8-bit RGB; the words' top byte is dropped, not taken as alpha.
bool WritePngRgb(const std::string& path, const PixelWord* pixels, int width, int height,
                 PngContent content = PngContent::Noisy);
// Several 8-bit RGB pictures of one height, made together and written side by side while they are
// made: maker(context, first, end, rows) puts rows [first, end) of every picture, picture i's at
// rows[i] (its width in pixel words a row), on whichever thread is free. Each file is written whole
// or not at all; the result says, picture by picture, which were.
struct PngPicture {
  std::string path;
  int width;
};
using PixelBandMaker = void (*)(const void* context, int first, int end, PixelWord* const* rows);
std::vector<bool> WritePngRgbTogether(const std::vector<PngPicture>& pictures, int height,
                                      PngContent content, PixelBandMaker maker,
                                      const void* context);
// 8-bit grey, one byte a pixel.
bool WritePngGrey8(const std::string& path, const std::uint8_t* values, int width, int height);
// 16-bit grey, one value a pixel (stored most significant byte first, as PNG wants).
bool WritePngGrey16(const std::string& path, const std::uint16_t* values, int width, int height);
