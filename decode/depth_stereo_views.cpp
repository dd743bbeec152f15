// SPDX-License-Identifier: MIT
// The left and right eyes' views of the hidden surface, and their red/cyan anaglyph (the
// side-by-side pair is the two views as they are).
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "decode/depth_views.h"
#include "decode/parallel.h"

namespace {

// Places in a view are counted in 32nds of a pixel: a sample moves by half its parallax, which the
// map gives in sixteenths.
constexpr int Place = 32;
static_assert(Place == 2 * SeparationScale, "a sample moves by half its parallax");

// Neighbouring samples that land further apart than this in a view have the view's eye looking
// behind an edge between them: the gap shows the farther surface, not a stretch of both.
constexpr int Disocclusion = 2 * Place;

// The first pixel at or after a place (which may be left of the picture: the shift rounds down).
int FirstPixel(int place) { return (place + Place - 1) >> 5; }
static_assert(Place == 1 << 5);

// a + (b - a) x weight / 256 in every colour, red and blue side by side in one word.
PixelWord Blend(PixelWord a, PixelWord b, std::uint32_t weight) {
  const std::uint32_t redBlue =
      ((a & 0xFF00FF) * (256 - weight) + (b & 0xFF00FF) * weight + 0x800080) >> 8 & 0xFF00FF;
  const std::uint32_t green =
      ((a & 0x00FF00) * (256 - weight) + (b & 0x00FF00) * weight + 0x008000) >> 8 & 0x00FF00;
  return redBlue | green;
}

// 65536 / span for the spans an interpolated stretch can have (1 .. Disocclusion).
struct Reciprocals {
  std::uint32_t of[Disocclusion + 1];
  constexpr Reciprocals() : of() {
    for (int span = 1; span <= Disocclusion; ++span) of[span] = 65536u / static_cast<std::uint32_t>(span);
  }
};
constexpr Reciprocals Reciprocal;

// One row of one eye's view, from its samples' parallax (sixteenths of a pixel). Every sample c
// goes to c + direction x parallax[c] / 2 and the row is drawn as the line through those places,
// nearest first where they overlap. A sample whose neighbour to the right lands on or behind it,
// or beyond a disocclusion, still covers the pixel after its own place, so that no near column is
// lost at its edge.
void RenderRow(const PixelWord* __restrict picture, const std::int32_t* __restrict parallax,
               int width, int direction, std::int32_t* __restrict place,
               std::int32_t* __restrict nearest, PixelWord* __restrict out) {
  for (int c = 0; c < width; ++c) {
    place[c] = Place * c + direction * parallax[c];
    nearest[c] = -1;
  }
  // Pixels x with from <= x * Place < to take one sample's colour and depth.
  auto paint = [&](int from, int to, int sample) {
    const int first = std::max(0, FirstPixel(from));
    const int last = std::min(width - 1, FirstPixel(to) - 1);
    for (int x = first; x <= last; ++x) {
      if (parallax[sample] <= nearest[x]) continue;
      nearest[x] = parallax[sample];
      out[x] = picture[sample];
    }
  };
  // The sample and its right neighbour: place, parallax, colour, and the first pixel at or after
  // the place.
  int a = place[0], depthA = parallax[0], firstA = FirstPixel(a);
  PixelWord colourA = picture[0];
  for (int c = 0; c + 1 < width; ++c) {
    const int b = place[c + 1], depthB = parallax[c + 1], firstB = FirstPixel(b);
    const PixelWord colourB = picture[c + 1];
    if (b <= a) {
      paint(a, a + Place, c);  // the next sample folds behind a nearer surface
    } else if (b - a > Disocclusion) {
      if (depthA > depthB) {
        paint(a, a + Place, c);
        paint(a + Place, b, c + 1);
      } else {
        paint(a, b, c);
      }
    } else {
      const int first = std::max(0, firstA);
      const int last = std::min(width - 1, firstB - 1);
      const std::uint32_t reciprocal = Reciprocal.of[b - a];
      const int step = depthB - depthA;
      for (int x = first; x <= last; ++x) {
        const std::uint32_t weight = static_cast<std::uint32_t>(Place * x - a) * reciprocal >> 8;
        const int depth = depthA + (step * static_cast<int>(weight) >> 8);
        if (depth <= nearest[x]) continue;
        nearest[x] = depth;
        out[x] = Blend(colourA, colourB, weight);
      }
    }
    a = b, depthA = depthB, firstA = firstB, colourA = colourB;
  }
  paint(place[width - 1], place[width - 1] + Place, width - 1);
  // Only the row's ends can be left out (the whole row moved inwards): they repeat the edge.
  int drawn = -1;
  for (int x = 0; x < width; ++x) {
    if (nearest[x] >= 0) {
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
    if (nearest[x] >= 0) drawn = x;
    else out[x] = out[drawn];
  }
}

int Luma(PixelWord word) {
  return (77 * static_cast<int>(word >> 16 & 0xFF) + 150 * static_cast<int>(word >> 8 & 0xFF) +
          29 * static_cast<int>(word & 0xFF) + 128) >> 8;
}

}  // namespace

EyeViewRenderer::EyeViewRenderer(const SeparationMap& filled, bool crossEyed) : filled_(filled) {
  const SeparationSpan span = FindSeparationSpan(filled);
  farthest_ = crossEyed ? span.lowest : span.highest;
}

void EyeViewRenderer::Render(int y, const PixelWord* picture, std::int32_t* work, PixelWord* left,
                             PixelWord* right) const {
  const int width = filled_.width;
  std::int32_t* parallax = work;
  std::int32_t* place = parallax + width;
  std::int32_t* nearest = place + width;
  const std::uint16_t* values = &filled_.values[static_cast<std::size_t>(y) * width];
  for (int c = 0; c < width; ++c) parallax[c] = std::abs(static_cast<int>(values[c]) - farthest_);
  RenderRow(picture, parallax, width, 1, place, nearest, left);
  RenderRow(picture, parallax, width, -1, place, nearest, right);
}

EyeViews RenderEyeViews(const std::vector<PixelWord>& picture, const SeparationMap& filled,
                        bool crossEyed) {
  EyeViews views;
  const int width = filled.width;
  const int height = filled.height;
  const std::size_t count = static_cast<std::size_t>(width) * height;
  if (width <= 0 || height <= 0 || filled.values.size() != count || picture.size() != count)
    return views;
  const EyeViewRenderer renderer(filled, crossEyed);
  // The two views are allocated (and cleared) side by side.
  RunParallel(2, 2, [&](int view) { (view == 0 ? views.left : views.right).resize(count); });
  // Rows are independent: slices of them go to the machine's threads.
  const int parts = PartsFor(static_cast<std::int64_t>(count), PixelsPerSlice);
  const std::size_t stride = EyeViewRenderer::WorkSize(width);
  std::vector<std::int32_t> scratch(stride * parts);
  SplitWork(height, parts, [&](std::int64_t firstRow, std::int64_t endRow, int part) {
    for (std::int64_t y = firstRow; y < endRow; ++y) {
      const std::size_t row = static_cast<std::size_t>(y) * width;
      renderer.Render(static_cast<int>(y), &picture[row], &scratch[stride * part], &views.left[row],
                      &views.right[row]);
    }
  });
  return views;
}

void AnaglyphRow(const PixelWord* left, const PixelWord* right, int width, PixelWord* out) {
  for (int x = 0; x < width; ++x) {
    const PixelWord red = static_cast<PixelWord>(Luma(left[x]));
    const PixelWord cyan = static_cast<PixelWord>(Luma(right[x]));
    out[x] = red << 16 | cyan << 8 | cyan;
  }
}

std::vector<PixelWord> ComposeAnaglyph(const EyeViews& views) {
  if (views.right.size() != views.left.size()) return {};
  std::vector<PixelWord> anaglyph(views.left.size());
  const auto count = static_cast<std::int64_t>(anaglyph.size());
  SplitWork(count, PartsFor(count, PixelsPerSlice), [&](std::int64_t begin, std::int64_t end, int) {
    AnaglyphRow(&views.left[begin], &views.right[begin], static_cast<int>(end - begin), &anaglyph[begin]);
  });
  return anaglyph;
}
