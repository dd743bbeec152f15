// SPDX-License-Identifier: MIT
// The difference stage: every pixel against its partner one repeat width to the right.
#include "decode/kernels.h"
#include "decode/pixel_buffer.h"
#include "decode/pixel_difference.h"
#include "decode/stages.h"
#include "platform/platform.h"

void DifferencePixelsReference(const PixelWord* source, int width, int height, int repeat,
                               PixelWord* result) {
  const int out = width - repeat;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < out; ++x)
      result[y * out + x] = ChannelDistances(source[y * width + x], source[y * width + x + repeat]);
}

void DifferencePixels(DifferenceKernel kernel, const PixelWord* source, int width, int height,
                      int repeat, PixelWord* result) {
  switch (kernel) {
    case DifferenceKernel::Sse2:
      DifferencePixelsSse2(source, width, height, repeat, result);
      return;
    case DifferenceKernel::Scalar:
      DifferencePixelsReference(source, width, height, repeat, result);
      return;
  }
}

int BuildDifferenceImage(int /*value*/) {
  PixelBuffer source{};
  if (!ReadImageBlock(0, source)) return 0;

  // W - R of 0 or less gives a byte count of 0 or less, which the memory service refuses. A
  // negative R would pair pixels outside the row.
  const int repeat = RepeatWidth;
  const int outWidth = source.width - repeat;
  auto* resultBlock =
      repeat < 0 ? nullptr
                 : static_cast<PixelWord*>(AllocateBlock(PixelBlockBytes(outWidth, source.height)));
  if (resultBlock == nullptr) {
    FreeBlock(source.pixels);
    return 0;
  }
  const PixelBuffer result{resultBlock, static_cast<std::int16_t>(outWidth), source.height,
                           source.depth};

  DifferencePixels(ShippedDifferenceKernel(), source.pixels, source.width, source.height, repeat,
                   result.pixels);
  FreeBlock(source.pixels);

  CreateImage(1, result.width, result.height, result.depth);
  WritePixels(result.pixels, 1);
  FreeBlock(resultBlock);
  return 0;
}
