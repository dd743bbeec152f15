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
  int width = 0;                      // the picture's width
  int height = 0;                     // and height
  int nearSeparation = 0;             // the smallest separation the map holds, pixels
  int farSeparation = 0;              // the largest
  std::vector<std::uint16_t> values;  // width x height, row 0 first: separation x 16, 0 = unknown
};

// The instruction sets the depth kernels come in. All give the same results.
enum class DepthKernel : int { Scalar = 0, Avx2 = 1, Avx512 = 2 };
// Every one, the scalar reference first and the fastest last.
inline constexpr DepthKernel DepthKernels[] = {DepthKernel::Scalar, DepthKernel::Avx2,
                                               DepthKernel::Avx512};

bool DepthKernelAvailable(DepthKernel kernel);  // the CPU and OS can run it
DepthKernel ShippedDepthKernel();               // the fastest available; decided once per process
const char* DepthKernelName(DepthKernel kernel);

// The smallest picture the engine works on.
constexpr int DepthMinimumWidth = 64;
constexpr int DepthMinimumHeight = 8;
// Separations below this are not looked for (a pattern repeating that fast shows no depth).
constexpr int DepthMinimumSeparation = 8;

// What the picture's repetition says about its separations, from the picture alone.
struct SeparationRange {
  int dominant = 0;    // the separation most of the picture repeats at (0: no repetition found)
  int low = 0;         // the smallest separation the picture shows signs of
  int high = 0;        // and the largest (harmonics of the others left out)
  int noiseLevel = 0;  // the mean luma difference per pixel that still counted as a match
};

// Between these, 0.6 and 1.4 times a dominant separation, the range looks for other separations
// at any threshold and widens where the map runs into its end; beyond them textured patterns
// match at differences and sums of separations and half a period to either side.
int LowestSeparation(int dominant);
int HighestSeparation(int dominant);

// Looks at every shift from DepthMinimumSeparation to width / 2 and every row. dominant == 0 when
// the picture does not repeat (too small, flat, no shift matching clearly better than the rest).
SeparationRange FindSeparationRange(const PixelWord* pixels, int width, int height,
                                    DepthKernel kernel, int threads);

enum class DepthOutcome {
  Found,         // map holds the separations
  TooSmall,      // below DepthMinimumWidth x DepthMinimumHeight
  NoRepetition,  // flat, or nothing repeats: no depth in it
};

struct DepthResult {
  DepthOutcome outcome = DepthOutcome::NoRepetition;
  SeparationMap map;            // empty unless outcome == Found
  double unknownShare = 1.0;    // the share of the map's pixels that are unknown
  int separationsSearched = 0;  // separations matched at every pixel, summed over the rounds
};

// The whole engine: range, matching cost on the hidden grid, aggregation along four paths, the
// check that marks what cannot be matched, sub-pixel refinement. pixels: width x height words
// (top byte ignored). The result does not depend on the kernel or the thread count. Throws
// std::bad_alloc when memory runs out.
DepthResult FindDepth(const PixelWord* pixels, int width, int height, DepthKernel kernel,
                      int threads);
