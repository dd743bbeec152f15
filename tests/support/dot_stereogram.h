// SPDX-License-Identifier: MIT
// The random-dot stereogram the kernel, command-line and depth tests and the benchmarks work on.
// Header only: the benchmarks use it without the test libraries.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

// A random-dot stereogram built the way a viewer reads it: every pixel a separation s to the right
// of another copies its colour, s = near inside a centred disc (of radius 0.3 x the smaller side;
// nearer, for parallel viewing) and far outside. The same seed gives the same picture.
struct DiscStereogram {
  int width, height, near, far;
  std::vector<std::uint32_t> pixels;  // width x height pixel words, top byte 0
  std::vector<int> separation;        // of the pair whose right end each pixel is (0: none)
};

inline DiscStereogram MakeDiscStereogram(int width, int height, int near, int far,
                                         std::uint32_t seed) {
  const std::size_t count = static_cast<std::size_t>(width) * height;
  DiscStereogram s{width, height, near, far, std::vector<std::uint32_t>(count),
                   std::vector<int>(count, 0)};
  std::mt19937 random(seed);
  const double radius = 0.3 * (width < height ? width : height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * width + x;
      const double dx = x - width / 2.0, dy = y - height / 2.0;
      const int sep = dx * dx + dy * dy < radius * radius ? near : far;
      if (x >= sep) {
        s.pixels[i] = s.pixels[i - static_cast<std::size_t>(sep)];
        s.separation[i] = sep;
      } else {
        s.pixels[i] = random() & 0x00FFFFFFu;
      }
    }
  return s;
}
