// SPDX-License-Identifier: MIT
// Depth from one stereogram: the separation of every pixel of the hidden picture's grid.
#pragma once

#include <cstdint>
#include <vector>

#include "decode/pixel_buffer.h"

// Separations in the map are stored in sixteenths of a pixel.
constexpr int SeparationScale = 16;

// The separation map of a stereogram. A stereogram links the pixels l and l + s of a row (same
// colour), s the separation of the surface there; the value at column c is the s of the pair
// c - floor(s/2), c - floor(s/2) + s. For a picture made for parallel viewing a smaller separation
// is nearer; for crossed eyes a larger one is.
struct SeparationMap {
  int width = 0;                     // the picture's width
  int height = 0;                    // and height
  int nearSeparation = 0;            // the smallest separation of the range searched, pixels
  int farSeparation = 0;             // the largest
  std::vector<std::uint16_t> values; // width x height, row 0 first: separation x 16, 0 = unknown
};
