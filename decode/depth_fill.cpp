// SPDX-License-Identifier: MIT
// The separation map made whole (every unknown pixel filled from known ones) and turned into
// nearness, the common start of every view of the hidden surface.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "decode/depth_views.h"

namespace {

// Two known values closer than this (sixteenths) lie on one surface: the gap between them is
// interpolated. Further apart, the gap is the surface behind an edge and takes the larger
// separation: links are lost where a link of smaller separation took one of their pixels over, and
// pictures for crossed eyes are drawn the same way with the depth turned over, so the pixels that
// cannot be matched belong to the surface of larger separation whichever way the picture is viewed.
constexpr int SameSurface = SeparationScale;

enum class Gaps { All, OneSurface };

// Fills count values at out[0], out[stride], ... lying between the known values before (at
// out[-stride]) and after (at out[count * stride]); a missing side is given as 0. With
// Gaps::OneSurface only a gap between two values on one surface is filled.
void FillGap(std::uint16_t* out, std::ptrdiff_t stride, int count, std::uint16_t before,
             std::uint16_t after, Gaps gaps) {
  const bool oneSurface = before != 0 && after != 0 &&
                          std::abs(static_cast<int>(before) - static_cast<int>(after)) < SameSurface;
  if (gaps == Gaps::OneSurface && !oneSurface) return;
  if (oneSurface) {
    for (int i = 0; i < count; ++i) {
      const int step = (static_cast<int>(after) - static_cast<int>(before)) * (i + 1) / (count + 1);
      out[i * stride] = static_cast<std::uint16_t>(before + step);
    }
    return;
  }
  const std::uint16_t value = std::max(before, after);  // the one side, or the surface behind
  for (int i = 0; i < count; ++i) out[i * stride] = value;
}

// Fills the unknown values of one row; false when it has none known (it is then left as it was).
bool FillRow(std::uint16_t* row, int width) {
  int lastKnown = -1;
  for (int x = 0; x < width; ++x) {
    if (row[x] == 0) continue;
    if (x - lastKnown > 1)
      FillGap(row + lastKnown + 1, 1, x - lastKnown - 1, lastKnown >= 0 ? row[lastKnown] : 0, row[x],
              Gaps::All);
    lastKnown = x;
  }
  if (lastKnown < 0) return false;
  if (lastKnown < width - 1) FillGap(row + lastKnown + 1, 1, width - 1 - lastKnown, row[lastKnown], 0, Gaps::All);
  return true;
}

// Fills the unknown values of every column of `values`, walking the rows in order (one run per
// column) so that the memory is read as it lies.
void FillColumns(std::vector<std::uint16_t>& values, int width, int height, Gaps gaps) {
  std::vector<int> lastKnown(static_cast<std::size_t>(width), -1);
  auto fill = [&](int x, int y, std::uint16_t after) {
    const int last = lastKnown[x];
    if (y - last > 1)
      FillGap(&values[static_cast<std::size_t>(last + 1) * width + x], width, y - last - 1,
              last >= 0 ? values[static_cast<std::size_t>(last) * width + x] : 0, after, gaps);
  };
  for (int y = 0; y < height; ++y) {
    const std::uint16_t* row = &values[static_cast<std::size_t>(y) * width];
    for (int x = 0; x < width; ++x) {
      if (row[x] == 0) continue;
      fill(x, y, row[x]);
      lastKnown[x] = y;
    }
  }
  for (int x = 0; x < width; ++x)
    if (lastKnown[x] >= 0) fill(x, height, 0);
}

}  // namespace

SeparationMap FillSeparationMap(const SeparationMap& map) {
  const int width = map.width;
  const int height = map.height;
  if (width <= 0 || height <= 0 || map.values.size() != static_cast<std::size_t>(width) * height)
    return SeparationMap{};
  SeparationMap filled = map;
  bool anyKnown = false;
  for (int y = 0; y < height; ++y)
    anyKnown = FillRow(&filled.values[static_cast<std::size_t>(y) * width], width) || anyKnown;
  if (!anyKnown) return SeparationMap{};
  // A surface hidden all along a row (two nearer ones, or one and the picture's edge, on either
  // side) often shows above and below: a column gap between two values on one surface beats the
  // row's guess when it lies behind it. Column gaps across an edge say nothing of the surface
  // between (it may be a third one).
  std::vector<std::uint16_t> down = map.values;
  FillColumns(down, width, height, Gaps::OneSurface);
  bool anyLeft = false;
  for (std::size_t i = 0; i < down.size(); ++i) {
    std::uint16_t& value = filled.values[i];
    if (map.values[i] == 0 && down[i] > value) value = down[i];
    anyLeft = anyLeft || value == 0;
  }
  // Rows with nothing known take what the rows around them hold, column by column.
  if (anyLeft) FillColumns(filled.values, width, height, Gaps::All);
  return filled;
}

std::vector<float> NearnessMap(const SeparationMap& filled, bool crossEyed) {
  const std::size_t count = filled.values.size();
  std::vector<float> nearness(count, 0.0f);
  if (count == 0) return nearness;
  const auto [lowest, highest] = std::minmax_element(filled.values.begin(), filled.values.end());
  const double smallest = *lowest / static_cast<double>(SeparationScale);
  const double largest = *highest / static_cast<double>(SeparationScale);
  if (*lowest == *highest) return nearness;
  // Distance in front of the far plane, in viewing distances: 1 - s / (E - s) with E = 2F, which
  // is (F - s) / (2F - s) up to a constant factor. Drawn for crossed eyes, the picture's depth is
  // turned over (its nearest surface has the largest separation), so nearness is too.
  const double eyes = 2.0 * std::max(largest, static_cast<double>(filled.farSeparation));
  auto front = [eyes](double s) { return (eyes / 2.0 - s) / (eyes - s); };
  const double frontNear = front(smallest);
  const double frontFar = front(largest);
  const double scale = 1.0 / (frontNear - frontFar);
  // Separations are whole sixteenths: one table entry for each value the map can hold.
  std::vector<float> table(*highest - *lowest + 1);
  for (std::size_t i = 0; i < table.size(); ++i) {
    const double s = (*lowest + static_cast<double>(i)) / SeparationScale;
    const double n = (front(s) - frontFar) * scale;
    table[i] = static_cast<float>(crossEyed ? 1.0 - n : n);
  }
  for (std::size_t i = 0; i < count; ++i) nearness[i] = table[filled.values[i] - *lowest];
  return nearness;
}
