// SPDX-License-Identifier: MIT
// The shaded relief: the hidden surface as a lit model, so that its shape shows at a glance.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "decode/depth_views.h"
#include "decode/parallel.h"

namespace {

constexpr float Ambient = 0.25f;

// Colours by nearness are looked up in steps finer than a level.
constexpr int TintSteps = 1024;

using Colour = ReliefShader::Colour;

// Far blue, middle green, near sand.
Colour Tint(float nearness) {
  constexpr Colour stops[3] = {{60, 100, 165}, {105, 165, 115}, {235, 205, 150}};
  const float at = std::clamp(nearness, 0.0f, 1.0f) * 2.0f;
  const int i = std::min(static_cast<int>(at), 1);
  const float t = at - static_cast<float>(i);
  return {stops[i].red + (stops[i + 1].red - stops[i].red) * t,
          stops[i].green + (stops[i + 1].green - stops[i].green) * t,
          stops[i].blue + (stops[i + 1].blue - stops[i].blue) * t};
}

PixelWord Word(float red, float green, float blue) {
  auto level = [](float v) {
    const float low = v > 0.0f ? v : 0.0f;
    return static_cast<PixelWord>(static_cast<int>((low < 255.0f ? low : 255.0f) + 0.5f));
  };
  return level(red) << 16 | level(green) << 8 | level(blue);
}

// One row of the relief from the nearness of its row and the rows above and below, in plain loops
// over arrays (the compiler turns the shading into vector instructions): the columns' sums of the
// rows above and below, then the shade, then the colours. `work` holds 6 x (width + 2) values.
void ShadeRow(const float* above, const float* row, const float* below, int width,
              float slopeScale, const Colour* tints, float* work, PixelWord* out) {
  const float root2 = std::sqrt(2.0f);
  float* across = work;
  float* down = across + width + 2;
  float* shade = down + width + 2;
  float* red = shade + width + 2;
  float* green = red + width + 2;
  float* blue = green + width + 2;
  // across[x + 1]: above + 2 row + below at column x (its difference across gives gx);
  // down[x + 1]: below - above (its smoothed sum along gives gy). Edges repeat the outer column.
  for (int x = 0; x < width; ++x) {
    across[x + 1] = above[x] + 2.0f * row[x] + below[x];
    down[x + 1] = below[x] - above[x];
  }
  across[0] = across[1], across[width + 1] = across[width];
  down[0] = down[1], down[width + 1] = down[width];
  for (int x = 0; x < width; ++x) {
    const float gx = (across[x + 2] - across[x]) * slopeScale;
    const float gy = (down[x] + 2.0f * down[x + 1] + down[x + 2]) * slopeScale;
    // The normal (-gx, -gy, 1) against the light.
    const float facing = (gx + gy + root2) / (2.0f * std::sqrt(gx * gx + gy * gy + 1.0f));
    shade[x] = Ambient + (1.0f - Ambient) * (facing > 0.0f ? facing : 0.0f);
  }
  for (int x = 0; x < width; ++x) {
    const int step = static_cast<int>(std::clamp(row[x], 0.0f, 1.0f) * TintSteps + 0.5f);
    const Colour& c = tints[step];
    red[x] = c.red, green[x] = c.green, blue[x] = c.blue;
  }
  for (int x = 0; x < width; ++x) out[x] = Word(red[x] * shade[x], green[x] * shade[x], blue[x] * shade[x]);
}

}  // namespace

ReliefShader::ReliefShader(const std::vector<float>& nearness, int width, int height, bool tinted)
    : nearness_(nearness),
      width_(width),
      height_(height),
      // Sobel's 3 x 3 slope, in heights of ReliefDepthShare x width pixels per unit of nearness.
      slopeScale_(ReliefDepthShare * static_cast<float>(width) / 8.0f),
      tints_(TintSteps + 1) {
  // The light comes from the upper left, 45 degrees above the picture: (-1, -1, sqrt 2) / 2 with y
  // pointing down the picture and z towards the viewer. A flat surface gets flatShade.
  const float root2 = std::sqrt(2.0f);
  const float flatShade = Ambient + (1.0f - Ambient) * root2 / 2.0f;
  // Colours by nearness in steps finer than a level, already divided by the flat shade.
  for (int i = 0; i <= TintSteps; ++i) {
    const Colour c = tinted ? Tint(static_cast<float>(i) / TintSteps) : Colour{255, 255, 255};
    const float gain = tinted ? 1.0f / flatShade : 1.0f;
    tints_[i] = {c.red * gain, c.green * gain, c.blue * gain};
  }
}

void ReliefShader::Shade(int y, float* work, PixelWord* out) const {
  ShadeRow(&nearness_[static_cast<std::size_t>(std::max(y - 1, 0)) * width_],
           &nearness_[static_cast<std::size_t>(y) * width_],
           &nearness_[static_cast<std::size_t>(std::min(y + 1, height_ - 1)) * width_], width_,
           slopeScale_, tints_.data(), work, out);
}

std::vector<PixelWord> ShadeRelief(const std::vector<float>& nearness, int width, int height,
                                   bool tinted) {
  std::vector<PixelWord> relief;
  if (width <= 0 || height <= 0 || nearness.size() != static_cast<std::size_t>(width) * height)
    return relief;
  const ReliefShader shader(nearness, width, height, tinted);
  // Rows are independent: slices of them go to the machine's threads.
  const int parts = PartsFor(static_cast<std::int64_t>(width) * height, PixelsPerSlice);
  relief.resize(nearness.size());
  const std::size_t stride = ReliefShader::WorkSize(width);
  std::vector<float> scratch(stride * parts);
  SplitWork(height, parts, [&](std::int64_t firstRow, std::int64_t endRow, int part) {
    for (int y = static_cast<int>(firstRow); y < endRow; ++y)
      shader.Shade(y, &scratch[stride * part], &relief[static_cast<std::size_t>(y) * width]);
  });
  return relief;
}
