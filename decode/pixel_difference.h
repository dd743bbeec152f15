// SPDX-License-Identifier: MIT
// The distance between two pixels that the search adds up and the difference image shows: the
// absolute difference of each colour channel. Scalar; the vector kernels get it from PSADBW and
// saturating subtraction, and use these for the columns that do not fill a register.
#pragma once

#include <cstdint>

#include "decode/pixel_buffer.h"

// |a - b| of the channel in bits shift .. shift + 7 of two words.
inline int ChannelDistance(PixelWord p, PixelWord q, int shift) {
  const int d = static_cast<int>((p >> shift) & 255) - static_cast<int>((q >> shift) & 255);
  return d < 0 ? -d : d;
}

// |dR|, |dG|, |dB| of two pixel words as a word in the same places; the top bytes are ignored and
// the result's is 0.
inline PixelWord ChannelDistances(PixelWord p, PixelWord q) {
  return static_cast<PixelWord>(ChannelDistance(p, q, 16) << 16 | ChannelDistance(p, q, 8) << 8 |
                                ChannelDistance(p, q, 0));
}

// |dR| + |dG| + |dB| of two pixel words; the top bytes are ignored.
inline int ColourDistance(PixelWord p, PixelWord q) {
  return ChannelDistance(p, q, 16) + ChannelDistance(p, q, 8) + ChannelDistance(p, q, 0);
}

// The sum of ColourDistance(row[x], row[x + shift]) over the columns from <= x < to.
inline std::int64_t ColourDistanceSum(const PixelWord* row, int from, int to, int shift) {
  std::int64_t sum = 0;
  for (int x = from; x < to; ++x) sum += ColourDistance(row[x], row[x + shift]);
  return sum;
}
