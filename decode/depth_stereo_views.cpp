// SPDX-License-Identifier: MIT
// The left and right eyes' views of the hidden surface, and the two ways of showing them: a red/cyan
// anaglyph and a side-by-side pair.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "decode/depth_views.h"

namespace {

// Neighbouring samples that land further apart than this in a view have the view's eye looking
// behind an edge between them: the gap shows the farther surface, not a stretch of both.
constexpr float Disocclusion = 2.0f;

PixelWord Blend(PixelWord a, PixelWord b, float t) {
  const int weight = static_cast<int>(t * 256.0f + 0.5f);
  PixelWord out = 0;
  for (int shift = 0; shift <= 16; shift += 8) {
    const int ca = static_cast<int>(a >> shift & 0xFF);
    const int cb = static_cast<int>(b >> shift & 0xFF);
    out |= static_cast<PixelWord>(ca + (((cb - ca) * weight + 128) >> 8)) << shift;
  }
  return out;
}

// One row of one eye's view. Every sample c goes to c + direction x parallax[c] / 2 and the row is
// drawn as the line through those places, nearest first where they overlap. A sample whose
// neighbour to the right lands on or behind it, or beyond a disocclusion, still covers the pixel
// after its own place, so that no near column is lost at its edge.
void RenderRow(const PixelWord* picture, const float* parallax, int width, float direction,
               float* place, float* nearest, PixelWord* out) {
  for (int c = 0; c < width; ++c) {
    place[c] = static_cast<float>(c) + direction * parallax[c] * 0.5f;
    nearest[c] = -1.0f;
  }
  // Pixels x with from <= x < to take one sample's colour and depth.
  auto paint = [&](float from, float to, int sample) {
    const int first = std::max(0, static_cast<int>(std::ceil(from)));
    const int last = std::min(width - 1, static_cast<int>(std::ceil(to)) - 1);
    for (int x = first; x <= last; ++x) {
      if (parallax[sample] <= nearest[x]) continue;
      nearest[x] = parallax[sample];
      out[x] = picture[sample];
    }
  };
  for (int c = 0; c + 1 < width; ++c) {
    const float a = place[c];
    const float b = place[c + 1];
    if (b <= a) {
      paint(a, a + 1.0f, c);  // the next sample folds behind a nearer surface
    } else if (b - a > Disocclusion) {
      if (parallax[c] > parallax[c + 1]) {
        paint(a, a + 1.0f, c);
        paint(a + 1.0f, b, c + 1);
      } else {
        paint(a, b, c);
      }
    } else {
      const int first = std::max(0, static_cast<int>(std::ceil(a)));
      const int last = std::min(width - 1, static_cast<int>(std::ceil(b)) - 1);
      for (int x = first; x <= last; ++x) {
        const float t = (static_cast<float>(x) - a) / (b - a);
        const float depth = parallax[c] + (parallax[c + 1] - parallax[c]) * t;
        if (depth <= nearest[x]) continue;
        nearest[x] = depth;
        out[x] = Blend(picture[c], picture[c + 1], t);
      }
    }
  }
  paint(place[width - 1], place[width - 1] + 1.0f, width - 1);
  // Only the row's ends can be left out (the whole row moved inwards): they repeat the edge.
  int drawn = -1;
  for (int x = 0; x < width; ++x) {
    if (nearest[x] >= 0.0f) {
      drawn = x;
    } else if (drawn >= 0) {
      out[x] = out[drawn];
    }
  }
  if (drawn < 0) {
    std::copy(picture, picture + width, out);
    return;
  }
  for (int x = width - 1; x >= 0; --x) {
    if (nearest[x] >= 0.0f) drawn = x;
    else out[x] = out[drawn];
  }
}

int Luma(PixelWord word) {
  return (77 * static_cast<int>(word >> 16 & 0xFF) + 150 * static_cast<int>(word >> 8 & 0xFF) +
          29 * static_cast<int>(word & 0xFF) + 128) >> 8;
}

}  // namespace

EyeViews RenderEyeViews(const std::vector<PixelWord>& picture, const SeparationMap& filled,
                        bool crossEyed) {
  EyeViews views;
  const int width = filled.width;
  const int height = filled.height;
  const std::size_t count = static_cast<std::size_t>(width) * height;
  if (width <= 0 || height <= 0 || filled.values.size() != count || picture.size() != count)
    return views;
  const auto [lowest, highest] = std::minmax_element(filled.values.begin(), filled.values.end());
  const int farthest = crossEyed ? *lowest : *highest;
  views.left.resize(count);
  views.right.resize(count);
  std::vector<float> parallax(static_cast<std::size_t>(width));
  std::vector<float> place(static_cast<std::size_t>(width));
  std::vector<float> nearest(static_cast<std::size_t>(width));
  for (int y = 0; y < height; ++y) {
    const std::size_t row = static_cast<std::size_t>(y) * width;
    for (int c = 0; c < width; ++c) {
      parallax[c] = static_cast<float>(std::abs(static_cast<int>(filled.values[row + c]) - farthest)) /
                    SeparationScale;
    }
    RenderRow(&picture[row], parallax.data(), width, 1.0f, place.data(), nearest.data(),
              &views.left[row]);
    RenderRow(&picture[row], parallax.data(), width, -1.0f, place.data(), nearest.data(),
              &views.right[row]);
  }
  return views;
}

std::vector<PixelWord> ComposeAnaglyph(const EyeViews& views) {
  std::vector<PixelWord> anaglyph(views.left.size());
  if (views.right.size() != views.left.size()) return {};
  for (std::size_t i = 0; i < anaglyph.size(); ++i) {
    const PixelWord red = static_cast<PixelWord>(Luma(views.left[i]));
    const PixelWord cyan = static_cast<PixelWord>(Luma(views.right[i]));
    anaglyph[i] = red << 16 | cyan << 8 | cyan;
  }
  return anaglyph;
}

std::vector<PixelWord> ComposeStereoPair(const EyeViews& views, int width, int height,
                                         bool crossEyed) {
  const std::size_t count = static_cast<std::size_t>(width) * height;
  if (width <= 0 || height <= 0 || views.left.size() != count || views.right.size() != count)
    return {};
  std::vector<PixelWord> pair(2 * count);
  const std::vector<PixelWord>& first = crossEyed ? views.right : views.left;
  const std::vector<PixelWord>& second = crossEyed ? views.left : views.right;
  for (int y = 0; y < height; ++y) {
    const std::size_t row = static_cast<std::size_t>(y) * width;
    std::copy_n(&first[row], width, &pair[2 * row]);
    std::copy_n(&second[row], width, &pair[2 * row + width]);
  }
  return pair;
}
