// SPDX-License-Identifier: MIT
// The separation map made whole (every unknown pixel filled from known ones) and turned into
// nearness, the common start of every view of the hidden surface.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include "decode/depth_views.h"
#include "decode/parallel.h"

namespace {

// Two known values closer than this (sixteenths) lie on one surface: the gap between them is
// interpolated. Further apart, the gap is the surface behind an edge and takes the larger
// separation: links are lost where a link of smaller separation took one of their pixels over, and
// pictures for crossed eyes are drawn the same way with the depth turned over, so the pixels that
// cannot be matched belong to the surface of larger separation whichever way the picture is viewed.
constexpr int SameSurface = SeparationScale;

// Where a depth engine cannot match, chance matches leave short runs of wrong separations; a
// surface that shows is at least this many pixels wide.
constexpr int StrayRun = 8;

// What a gap between two known values is filled with: All fills every gap, Holes too but takes a
// narrow gap in a sloping surface for a hole in it, OneSurface fills only gaps in one surface.
enum class Gaps { All, Holes, OneSurface };

// Fills count values at out[0], out[stride], ... lying between the known values before (at
// out[-stride]) and after (at out[count * stride]); a missing side is given as 0. With
// Gaps::OneSurface only a gap between two values on one surface is filled, and a value already
// there stays where it is larger.
void FillGap(std::uint16_t* out, std::ptrdiff_t stride, int count, std::uint16_t before,
             std::uint16_t after, Gaps gaps) {
  // Along a row, a surface hidden behind an edge is about half as wide as the edge's step; a
  // narrower gap is a hole in one sloping surface: ends within a pixel and half a pixel per missing
  // one. (Down a column nothing is hidden that way, and the ends must lie within a pixel.)
  const int within = gaps == Gaps::Holes ? SameSurface * (2 + count) / 2 : SameSurface;
  const bool oneSurface = before != 0 && after != 0 &&
                          std::abs(static_cast<int>(before) - static_cast<int>(after)) < within;
  if (gaps == Gaps::OneSurface && !oneSurface) return;
  if (oneSurface) {
    for (int i = 0; i < count; ++i) {
      const int step = (static_cast<int>(after) - static_cast<int>(before)) * (i + 1) / (count + 1);
      const auto value = static_cast<std::uint16_t>(before + step);
      std::uint16_t& at = out[i * stride];
      at = gaps == Gaps::OneSurface ? std::max(at, value) : value;
    }
    return;
  }
  const std::uint16_t value = std::max(before, after);  // the one side, or the surface behind
  for (int i = 0; i < count; ++i) out[i * stride] = value;
}

// The middle one of the first few known pixels inwards from `edge` (`inwards` is +1 or -1; an
// odd count, at most `most`): a surface's value at its end, which can hold a chance match.
std::uint16_t EdgeValue(const std::uint16_t* row, int width, int edge, int inwards, int most) {
  std::uint16_t values[StrayRun];
  int count = 0;
  for (int x = edge; count < most && x >= 0 && x < width && row[x] != 0; x += inwards)
    values[count++] = row[x];
  count -= 1 - count % 2;
  std::nth_element(values, values + count / 2, values + count);
  return values[count / 2];
}

// The value a row's end strip takes: that of the first surface inwards from `edge`, StrayRun
// known pixels in a row each within a pixel of the last (chance matches stuck to a surface's end
// wander further); the middle of the pixels beside the strip when no such surface shows.
std::uint16_t StripValue(const std::uint16_t* row, int width, int edge, int inwards) {
  int steady = 0;
  for (int x = edge; x >= 0 && x < width; x += inwards) {
    const bool agrees = row[x] != 0 && x != edge && row[x - inwards] != 0 &&
                        std::abs(static_cast<int>(row[x]) - static_cast<int>(row[x - inwards])) < SameSurface;
    steady = agrees ? steady + 1 : (row[x] != 0 ? 1 : 0);
    if (steady == StrayRun) return row[x - (StrayRun - 1) * inwards];
  }
  return EdgeValue(row, width, edge, inwards, StrayRun - 1);
}

// Fills the unknown values of one row; false when it has none known (it is then left as it was).
bool FillRow(std::uint16_t* row, int width) {
  std::uint16_t* const end = row + width;
  const std::uint16_t* first = std::find_if(row, end, [](std::uint16_t v) { return v != 0; });
  if (first == end) return false;
  const int firstKnown = static_cast<int>(first - row);
  int lastKnown = width - 1;
  while (row[lastKnown] == 0) --lastKnown;
  // The end strips' values come from the row as it was found, before any gap is filled.
  const std::uint16_t leading = StripValue(row, width, firstKnown, 1);
  const std::uint16_t trailing = StripValue(row, width, lastKnown, -1);
  for (int x = firstKnown + 1, known = firstKnown; x <= lastKnown; ++x) {
    if (row[x] == 0) continue;
    if (x - known > 1) FillGap(row + known + 1, 1, x - known - 1, row[known], row[x], Gaps::Holes);
    known = x;
  }
  std::fill(row, row + firstKnown, leading);
  std::fill(row + lastKnown + 1, row + width, trailing);
  return true;
}

// Fills the unknown values of columns [first, end) of a width x height map into `out` (the map
// itself, or another to merge into), walking the rows in order (one run per column) so that the
// memory is read as it lies. `lastKnown` is room for end - first values.
void FillColumns(const std::uint16_t* known, std::uint16_t* out, int width, int height, int first,
                 int end, Gaps gaps, std::vector<int>& lastKnown) {
  lastKnown.assign(static_cast<std::size_t>(end - first), -1);
  auto fill = [&](int x, int y, std::uint16_t after) {
    const int last = lastKnown[x - first];
    if (y - last > 1)
      FillGap(&out[static_cast<std::size_t>(last + 1) * width + x], width, y - last - 1,
              last >= 0 ? known[static_cast<std::size_t>(last) * width + x] : 0, after, gaps);
  };
  for (int y = 0; y < height; ++y) {
    const std::uint16_t* row = &known[static_cast<std::size_t>(y) * width];
    for (int x = first; x < end; ++x) {
      if (row[x] == 0) continue;
      fill(x, y, row[x]);
      lastKnown[x - first] = y;
    }
  }
  for (int x = first; x < end; ++x)
    if (lastKnown[x - first] >= 0) fill(x, height, 0);
}

// Where a depth engine cannot match (the strips at the picture's sides, hidden surfaces), chance
// matches scatter short runs of wrong separations among the unknown pixels; a surface that shows
// is wider. In a row that shows a surface (a run at least StrayRun long), a shorter run with
// unknown pixels on both sides is dropped before filling when it does not lie between the known
// values nearest to it (within a pixel): a true one joins the surfaces beside it.
struct Run {
  int start, end;  // [start, end)
};

// `runs` and `surfaces` (width values) are room kept from row to row.
void DropStrayRuns(std::uint16_t* row, int width, std::vector<Run>& runs,
                   std::vector<std::uint16_t>& surfaces) {
  runs.clear();
  bool surface = false;
  for (int x = 0; x < width;) {
    if (row[x] == 0) {
      ++x;
      continue;
    }
    const int start = x;
    while (x < width && row[x] != 0) ++x;
    surface = surface || x - start >= StrayRun;
    if (x - start < StrayRun) runs.push_back({start, x});
  }
  if (!surface) return;
  // A value whose link leaves the picture (column c, separation s: c - s/2 < 0 or c - s/2 + s >=
  // width) cannot have been matched.
  for (int x = 0; x < width; ++x) {
    const int s = row[x] / SeparationScale;
    if (row[x] != 0 && (x - s / 2 < 0 || x - s / 2 + s >= width)) row[x] = 0;
  }
  // The surfaces beside each short run: the nearest known pixels outside every short run.
  std::copy(row, row + width, surfaces.begin());
  for (const Run& run : runs) std::fill(&surfaces[run.start], &surfaces[run.end], 0);
  for (const Run& run : runs) {
    int low = 0xFFFF, high = 0;
    // Each the middle of the surface's three outer pixels, as its own end can hold a chance match
    // (a wider middle would stray from a steep surface).
    for (int x = run.start - 1; x >= 0; --x)
      if (surfaces[x] != 0) {
        const int value = EdgeValue(surfaces.data(), width, x, -1, 3);
        low = std::min(low, value), high = std::max(high, value);
        break;
      }
    for (int x = run.end; x < width; ++x)
      if (surfaces[x] != 0) {
        const int value = EdgeValue(surfaces.data(), width, x, 1, 3);
        low = std::min(low, value), high = std::max(high, value);
        break;
      }
    const bool between = std::all_of(row + run.start, row + run.end, [&](std::uint16_t v) {
      return v + SameSurface > low && v < high + SameSurface;
    });
    if (!between) std::fill(row + run.start, row + run.end, 0);
  }
}

// ---- Terraces ----------------------------------------------------------------------------------

// Neighbours further apart than this (sixteenths) lie on two surfaces: no averaging across them.
constexpr int SmoothStep = SeparationScale * 3 / 2;
// The averaging window's half width, a share of the picture's width (at least SmoothRadiusLeast).
constexpr int SmoothWidthShare = 160;
constexpr int SmoothRadiusLeast = 2;
// Columns averaged side by side in the passes down the columns (two cache lines of a row).
constexpr int ColumnTile = 64;

// Averages every value of a line with those around it on its surface: the stretch of neighbours
// no more than SmoothStep apart one to the next. The window, at most `radius` to either side, is
// kept even on both sides (a ramp stays a ramp up to its ends). `sums` holds count + 1 values,
// `shares` radius + 1: shares[h] = 2^32 / (2h + 1).
void SmoothLine(const std::uint16_t* in, std::uint16_t* out, int count, int radius,
                std::int64_t* sums, const std::uint64_t* shares) {
  sums[0] = 0;
  for (int i = 0; i < count; ++i) sums[i + 1] = sums[i] + in[i];
  auto average = [&](int i, int half) {
    const auto sum = static_cast<std::uint64_t>(sums[i + half + 1] - sums[i - half]);
    out[i] = static_cast<std::uint16_t>((sum * shares[half] + (1ull << 31)) >> 32);
  };
  const std::uint64_t share = shares[radius];
  for (int start = 0; start < count;) {
    int end = start + 1;
    while (end < count && std::abs(in[end] - in[end - 1]) <= SmoothStep) ++end;
    // The window narrows only within `radius` of the stretch's ends.
    const int inner = std::min(start + radius, end);
    const int outer = std::max(end - radius, inner);
    for (int i = start; i < inner; ++i) average(i, std::min(i - start, end - 1 - i));
    for (int i = inner; i < outer; ++i) {
      const auto sum = static_cast<std::uint64_t>(sums[i + radius + 1] - sums[i - radius]);
      out[i] = static_cast<std::uint16_t>((sum * share + (1ull << 31)) >> 32);
    }
    for (int i = outer; i < end; ++i) average(i, std::min({radius, i - start, end - 1 - i}));
    start = end;
  }
}

// Averages columns [x0, x0 + columns) of a width x height map down their length as SmoothLine
// averages a line, a row at a time across them so that the memory is read as it lies: a pass down
// gathers the columns' running sums and where each value's stretch starts, a pass up finds where
// it ends and writes the averages over the values. `sums` holds (height + 1) x columns values,
// `starts` height x columns, `below` and `ends` columns.
void SmoothColumns(std::uint16_t* values, int width, int height, int x0, int columns, int radius,
                   const std::uint64_t* shares, std::uint32_t* sums, std::uint16_t* starts,
                   std::uint16_t* below, int* ends) {
  std::fill(sums, sums + columns, 0u);
  for (int y = 0; y < height; ++y) {
    const std::uint16_t* row = values + static_cast<std::size_t>(y) * width + x0;
    std::uint32_t* sum = sums + static_cast<std::size_t>(y + 1) * columns;
    const std::uint32_t* sumAbove = sum - columns;
    std::uint16_t* start = starts + static_cast<std::size_t>(y) * columns;
    for (int k = 0; k < columns; ++k) sum[k] = sumAbove[k] + row[k];
    if (y == 0) {
      std::fill(start, start + columns, std::uint16_t{0});
      continue;
    }
    const std::uint16_t* above = row - width;
    const std::uint16_t* startAbove = start - columns;
    for (int k = 0; k < columns; ++k)
      start[k] = std::abs(row[k] - above[k]) > SmoothStep ? static_cast<std::uint16_t>(y) : startAbove[k];
  }
  std::fill(ends, ends + columns, height);
  for (int y = height - 1; y >= 0; --y) {
    std::uint16_t* row = values + static_cast<std::size_t>(y) * width + x0;
    const std::uint16_t* start = starts + static_cast<std::size_t>(y) * columns;
    for (int k = 0; k < columns; ++k) {
      if (y + 1 < height && std::abs(below[k] - row[k]) > SmoothStep) ends[k] = y + 1;
      const int half = std::min(radius, std::min(y - start[k], ends[k] - 1 - y));
      const auto sum = static_cast<std::uint64_t>(sums[static_cast<std::size_t>(y + half + 1) * columns + k] -
                                                  sums[static_cast<std::size_t>(y - half) * columns + k]);
      below[k] = row[k];
      row[k] = static_cast<std::uint16_t>((sum * shares[half] + (1ull << 31)) >> 32);
    }
  }
}

}  // namespace

SeparationMap FillSeparationMap(const SeparationMap& found) {
  const int width = found.width;
  const int height = found.height;
  if (width <= 0 || height <= 0 || found.values.size() != static_cast<std::size_t>(width) * height)
    return SeparationMap{};
  // Rows, then bands of columns, over the threads; each works in its own rows or columns only.
  const int parts = PartsFor(static_cast<std::int64_t>(width) * height, PixelsPerSlice);
  SeparationMap map = found;
  SeparationMap filled = found;
  std::vector<char> rowKnown(static_cast<std::size_t>(height));
  SplitWork(height, parts, [&](std::int64_t first, std::int64_t end, int) {
    std::vector<Run> runs;
    std::vector<std::uint16_t> surfaces(static_cast<std::size_t>(width));
    for (std::int64_t y = first; y < end; ++y) {
      std::uint16_t* row = &map.values[static_cast<std::size_t>(y) * width];
      DropStrayRuns(row, width, runs, surfaces);
      std::uint16_t* out = &filled.values[static_cast<std::size_t>(y) * width];
      std::copy(row, row + width, out);
      rowKnown[static_cast<std::size_t>(y)] = FillRow(out, width);
    }
  });
  if (std::find(rowKnown.begin(), rowKnown.end(), 1) == rowKnown.end()) return SeparationMap{};
  // A surface hidden all along a row (two nearer ones, or one and the picture's edge, on either
  // side) often shows above and below: a column gap between two values on one surface beats the
  // row's guess when it lies behind it. Column gaps across an edge say nothing of the surface
  // between (it may be a third one).
  SplitWork(width, parts, [&](std::int64_t first, std::int64_t end, int) {
    std::vector<int> lastKnown;
    FillColumns(map.values.data(), filled.values.data(), width, height, static_cast<int>(first),
                static_cast<int>(end), Gaps::OneSurface, lastKnown);
  });
  // Rows with nothing known take what the rows around them hold, column by column.
  bool anyLeft = false;
  for (int y = 0; y < height && !anyLeft; ++y) {
    const std::uint16_t* row = &filled.values[static_cast<std::size_t>(y) * width];
    anyLeft = !rowKnown[static_cast<std::size_t>(y)] && std::find(row, row + width, 0) != row + width;
  }
  if (anyLeft) {
    std::vector<int> lastKnown;
    FillColumns(filled.values.data(), filled.values.data(), width, height, 0, width, Gaps::All,
                lastKnown);
  }
  return filled;
}

SeparationMap SmoothSeparationMap(SeparationMap smooth) {
  const int width = smooth.width;
  const int height = smooth.height;
  const std::size_t count = smooth.values.size();
  if (width <= 0 || height <= 0 || count != static_cast<std::size_t>(width) * height) return smooth;
  const int radius = std::max(SmoothRadiusLeast, width / SmoothWidthShare);
  std::vector<std::uint64_t> shares(static_cast<std::size_t>(radius) + 1);
  for (int h = 0; h <= radius; ++h) shares[h] = ((1ull << 32) + h) / (2 * h + 1);
  std::vector<std::uint16_t>& values = smooth.values;
  // Slices of rows, then of column tiles, over the threads; every buffer a slice uses is made here.
  const int parts = PartsFor(static_cast<std::int64_t>(count), PixelsPerSlice);
  std::vector<std::uint16_t> lines(static_cast<std::size_t>(width) * parts);
  std::vector<std::int64_t> sums((static_cast<std::size_t>(width) + 1) * parts);
  const int tiles = (width + ColumnTile - 1) / ColumnTile;
  for (int pass = 0; pass < 2; ++pass) {
    SplitWork(height, parts, [&](std::int64_t first, std::int64_t end, int part) {
      std::uint16_t* out = &lines[static_cast<std::size_t>(width) * part];
      for (std::int64_t y = first; y < end; ++y) {
        std::uint16_t* row = &values[static_cast<std::size_t>(y) * width];
        SmoothLine(row, out, width, radius, &sums[(static_cast<std::size_t>(width) + 1) * part],
                   shares.data());
        std::copy(out, out + width, row);
      }
    });
    SplitWork(tiles, parts, [&](std::int64_t first, std::int64_t end, int) {
      std::vector<std::uint32_t> sums((static_cast<std::size_t>(height) + 1) * ColumnTile);
      std::vector<std::uint16_t> starts(static_cast<std::size_t>(height) * ColumnTile);
      std::vector<std::uint16_t> below(ColumnTile);
      std::vector<int> ends(ColumnTile);
      for (std::int64_t tile = first; tile < end; ++tile) {
        const int x0 = static_cast<int>(tile) * ColumnTile;
        SmoothColumns(values.data(), width, height, x0, std::min(ColumnTile, width - x0), radius,
                      shares.data(), sums.data(), starts.data(), below.data(), ends.data());
      }
    });
  }
  return smooth;
}

SeparationSpan FindSeparationSpan(const SeparationMap& map) {
  const std::int64_t count = static_cast<std::int64_t>(map.values.size());
  if (count == 0) return {0, 0};
  const int parts = PartsFor(count, PixelsPerSlice);
  std::vector<SeparationSpan> spans(static_cast<std::size_t>(parts));
  SplitWork(count, parts, [&](std::int64_t first, std::int64_t end, int part) {
    const auto [lowest, highest] = std::minmax_element(map.values.begin() + first, map.values.begin() + end);
    spans[static_cast<std::size_t>(part)] = {*lowest, *highest};
  });
  SeparationSpan span = spans[0];
  for (const SeparationSpan& s : spans)
    span = {std::min(span.lowest, s.lowest), std::max(span.highest, s.highest)};
  return span;
}

std::vector<float> NearnessMap(const SeparationMap& filled, bool crossEyed) {
  const std::size_t count = filled.values.size();
  std::vector<float> nearness(count, 0.0f);
  if (count == 0) return nearness;
  const auto [lowest, highest] = FindSeparationSpan(filled);
  const double smallest = lowest / static_cast<double>(SeparationScale);
  const double largest = highest / static_cast<double>(SeparationScale);
  if (lowest == highest) return nearness;
  // Distance in front of the far plane, in viewing distances: 1 - s / (E - s) with E = 2F, which
  // is (F - s) / (2F - s) up to a constant factor. Drawn for crossed eyes, the picture's depth is
  // turned over (its nearest surface has the largest separation), so nearness is too.
  const double eyes = 2.0 * std::max(largest, static_cast<double>(filled.farSeparation));
  auto front = [eyes](double s) { return (eyes / 2.0 - s) / (eyes - s); };
  const double frontNear = front(smallest);
  const double frontFar = front(largest);
  const double scale = 1.0 / (frontNear - frontFar);
  // Separations are whole sixteenths: one table entry for each value the map can hold.
  std::vector<float> table(highest - lowest + 1);
  for (std::size_t i = 0; i < table.size(); ++i) {
    const double s = (lowest + static_cast<double>(i)) / SeparationScale;
    const double n = (front(s) - frontFar) * scale;
    table[i] = static_cast<float>(crossEyed ? 1.0 - n : n);
  }
  SplitWork(static_cast<std::int64_t>(count), PartsFor(static_cast<std::int64_t>(count), PixelsPerSlice),
            [&, lowest = lowest](std::int64_t first, std::int64_t end, int) {
              for (std::int64_t i = first; i < end; ++i) nearness[i] = table[filled.values[i] - lowest];
            });
  return nearness;
}
