// SPDX-License-Identifier: MIT
// The pixel bridge: whole-image copies between the image store and plain pixel blocks.
#include "decode/pixel_buffer.h"

#include <cstring>

#include "platform/platform.h"

// Multiplies in 64 bits, so an oversized product is caught instead of wrapping; for example, 32767
// x 32767 x 4 = 4294705156 exceeds INT32_MAX and gives -1.
std::int64_t PixelBlockBytes(int width, int height) {
  const std::int64_t bytes = static_cast<std::int64_t>(width) * (static_cast<std::int64_t>(height) * 4);
  if (bytes > INT32_MAX || bytes < INT32_MIN) return -1;
  return bytes;
}

bool ReadImageBlock(int image, PixelBuffer& block) {
  if (!ImageExists(image)) return false;
  const int width = ImageWidth(image);
  const int height = ImageHeight(image);
  // The size check runs before anything is allocated, so a refused size leaves nothing to free.
  if (width < 1 || height < 1 || width > ImageMaxSide || height > ImageMaxSide) return false;
  auto* pixels = static_cast<PixelWord*>(AllocateBlock(PixelBlockBytes(width, height)));
  if (pixels == nullptr) return false;
  // The result is ignored because ReadPixels returns 0 in every case.
  ReadPixels(image, pixels);
  // The caller's block is assigned only on success, so on false it keeps its earlier contents.
  block = {pixels, static_cast<std::int16_t>(width), static_cast<std::int16_t>(height),
           static_cast<std::int8_t>(ImageDepth(image))};
  return true;
}

int ReadPixels(int image, PixelWord* block) {
  const ImageWords source = AccessImage(image);
  if (source.words == nullptr || block == nullptr || source.width <= 0 || source.height <= 0)
    return 0;
  // The byte count is multiplied in size_t, so large sizes do not overflow int arithmetic.
  std::memcpy(block, source.words,
              static_cast<std::size_t>(source.width) * static_cast<std::size_t>(source.height) *
                  sizeof(PixelWord));
  return 0;
}

int WritePixels(const PixelWord* block, int image) {
  const ImageWords target = AccessImage(image);
  if (target.words == nullptr || block == nullptr || target.width <= 0 || target.height <= 0)
    return 0;
  const std::size_t count =
      static_cast<std::size_t>(target.width) * static_cast<std::size_t>(target.height);
  // Only depth 32 receives whole words; every other depth is written with the top byte cleared.
  if (target.depth == 32) {
    std::memcpy(target.words, block, count * sizeof(PixelWord));
  } else {
    // The store keeps the top byte of a 24-bit image at 0.
    for (std::size_t i = 0; i < count; ++i) target.words[i] = block[i] & 0x00FFFFFFu;
  }
  return 0;
}
