// SPDX-License-Identifier: MIT
// nimbrel-cli's PNG files: 8-bit RGB from pixel words, 8-bit and 16-bit grey from plain arrays.
#pragma once

#include <cstdint>
#include <string>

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
// Two width x height pictures side by side, `left` on the left, in one 2 x width wide 8-bit RGB
// picture.
bool WritePngRgbPair(const std::string& path, const PixelWord* left, const PixelWord* right,
                     int width, int height, PngContent content);
// 8-bit RGB whose rows are made while the file is written, on several threads at once:
// maker(context, y, out) puts row y's width pixel words at out.
using PixelRowMaker = void (*)(const void* context, int y, PixelWord* out);
bool WritePngRgbRows(const std::string& path, PixelRowMaker maker, const void* context, int width,
                     int height, PngContent content);
// 8-bit grey, one byte a pixel.
bool WritePngGrey8(const std::string& path, const std::uint8_t* values, int width, int height);
// 16-bit grey, one value a pixel (stored most significant byte first, as PNG wants).
bool WritePngGrey16(const std::string& path, const std::uint16_t* values, int width, int height);
