// SPDX-License-Identifier: MIT
// The shaded relief: the hidden surface as a lit model, so that its shape shows at a glance.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "decode/depth_views.h"

namespace {

constexpr float Ambient = 0.25f;

struct Colour {
  float red, green, blue;
};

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
  auto level = [](float v) { return static_cast<PixelWord>(std::clamp(v, 0.0f, 255.0f) + 0.5f); };
  return level(red) << 16 | level(green) << 8 | level(blue);
}

}  // namespace

std::vector<PixelWord> ShadeRelief(const std::vector<float>& nearness, int width, int height,
                                   bool tinted) {
  std::vector<PixelWord> relief;
  if (width <= 0 || height <= 0 || nearness.size() != static_cast<std::size_t>(width) * height)
    return relief;
  relief.resize(nearness.size());
  // The light comes from the upper left, 45 degrees above the picture: (-1, -1, sqrt 2) / 2 with y
  // pointing down the picture and z towards the viewer. A flat surface gets flatShade.
  const float root2 = std::sqrt(2.0f);
  const float flatShade = Ambient + (1.0f - Ambient) * root2 / 2.0f;
  // Sobel's 3 x 3 slope (which also smooths the map's sub-pixel noise), in heights of
  // ReliefDepthShare x width pixels per unit of nearness.
  const float slopeScale = ReliefDepthShare * static_cast<float>(width) / 8.0f;
  for (int y = 0; y < height; ++y) {
    const float* above = &nearness[static_cast<std::size_t>(std::max(y - 1, 0)) * width];
    const float* row = &nearness[static_cast<std::size_t>(y) * width];
    const float* below = &nearness[static_cast<std::size_t>(std::min(y + 1, height - 1)) * width];
    PixelWord* out = &relief[static_cast<std::size_t>(y) * width];
    for (int x = 0; x < width; ++x) {
      const int l = std::max(x - 1, 0);
      const int r = std::min(x + 1, width - 1);
      const float gx = ((above[r] + 2.0f * row[r] + below[r]) - (above[l] + 2.0f * row[l] + below[l])) *
                       slopeScale;
      const float gy = ((below[l] + 2.0f * below[x] + below[r]) - (above[l] + 2.0f * above[x] + above[r])) *
                       slopeScale;
      // The normal (-gx, -gy, 1) against the light.
      const float facing = (gx + gy + root2) / (2.0f * std::sqrt(gx * gx + gy * gy + 1.0f));
      const float shade = Ambient + (1.0f - Ambient) * std::max(facing, 0.0f);
      if (tinted) {
        const Colour c = Tint(row[x]);
        const float gain = shade / flatShade;
        out[x] = Word(c.red * gain, c.green * gain, c.blue * gain);
      } else {
        const float grey = 255.0f * shade;
        out[x] = Word(grey, grey, grey);
      }
    }
  }
  return relief;
}
