// SPDX-License-Identifier: MIT
// The random-dot stereogram the kernel tests, the command-line tests and the benchmarks work on.
// Header only: the benchmarks use it without the test libraries.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "decode/pixel_buffer.h"

// width x height pixel words, row 0 first: each row repeats its first `period` dots (random 24-bit
// colours, top byte 0), and inside a centred disc of radius height / 4 it repeats every
// period - step pixels instead, which is what hides a shape. The same seed gives the same picture.
inline std::vector<PixelWord> DotStereogram(int width, int height, int period, int step,
                                            std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<PixelWord> pixels(static_cast<std::size_t>(width) * height);
  const double cx = width / 2.0, cy = height / 2.0, radius = height / 4.0;
  for (int y = 0; y < height; ++y) {
    PixelWord* row = pixels.data() + static_cast<std::size_t>(y) * width;
    for (int x = 0; x < width; ++x) {
      const double dx = x - cx, dy = y - cy;
      const int separation = (dx * dx + dy * dy < radius * radius) ? period - step : period;
      row[x] = x < separation ? (random() & 0x00FFFFFFu) : row[x - separation];
    }
  }
  return pixels;
}
