// SPDX-License-Identifier: MIT
// The depth engine: range, matching cost on the hidden grid, semi-global aggregation along four
// paths, the check that marks what cannot be matched, sub-pixel refinement, and the separations the
// map really holds.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "decode/depth.h"
#include "decode/depth_kernels.h"
#include "decode/parallel.h"
#include "decode/pixel_difference.h"

namespace {

// Penalties for a change of separation between neighbours: by one pixel (slopes) and by more
// (edges). In units of the window cost (0..252).
constexpr PathPenalties Penalties{18, 400};

// The cost and sum volumes of a block of rows stay below this many bytes.
constexpr std::size_t BlockBudget = 4u << 20;

// At most this many separations are searched.
constexpr int MaximumSeparations = MaximumLanes;

// Rounds of widening the searched range where the map runs into its edge, each twice as far as the
// one before (a quarter of the range first). A surface that slopes alike up to a point (a cone, a
// nose) holds its nearest separations in rings too small for the block matches to see: the map
// can go on for several times the range that they saw.
constexpr int WideningRounds = 5;

bool PairInside(int column, int separation, int width) {
  const int left = column - separation / 2;
  return left >= 0 && left + separation < width;
}

// Sixteen bytes added lane by lane (the compiler picks the instructions the build allows).
typedef std::uint8_t Bytes16 __attribute__((vector_size(16)));

inline Bytes16 LoadBytes(const std::uint8_t* p) {
  Bytes16 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The largest separation whose pair stays inside the picture at this column.
int LargestInside(int column, int width) {
  return std::min(2 * column + 1, 2 * (width - 1 - column));
}

// The 3 x 3 window sum of pixel costs (rows above, here, below) for columns [first, end); the
// column before the first and after the last count as those. Separations whose pair leaves the
// picture cost InvalidCost, and so do the padding lanes. sum3: scratch of a row's size.
void WindowCostRow(const std::uint8_t* above, const std::uint8_t* here, const std::uint8_t* below,
                   const CostLayout& layout, int first, int end, std::uint8_t* sum3,
                   std::uint8_t* out) {
  const std::size_t lanes = static_cast<std::size_t>(layout.lanes);
  const int from = std::max(first - 1, 0), to = std::min(end + 1, layout.width);
  for (std::size_t i = from * lanes; i < to * lanes; i += 16) {
    const Bytes16 v = LoadBytes(above + i) + LoadBytes(here + i) + LoadBytes(below + i);
    std::memcpy(sum3 + i, &v, sizeof v);
  }
  for (int c = first; c < end; ++c) {
    const std::uint8_t* left = sum3 + static_cast<std::size_t>(std::max(c - 1, 0)) * lanes;
    const std::uint8_t* middle = sum3 + static_cast<std::size_t>(c) * lanes;
    const std::uint8_t* right =
        sum3 + static_cast<std::size_t>(std::min(c + 1, layout.width - 1)) * lanes;
    std::uint8_t* target = out + static_cast<std::size_t>(c) * lanes;
    for (std::size_t d = 0; d < lanes; d += 16) {
      const Bytes16 v = LoadBytes(left + d) + LoadBytes(middle + d) + LoadBytes(right + d);
      std::memcpy(target + d, &v, sizeof v);
    }
    const int inside = std::clamp(LargestInside(c, layout.width) - layout.low + 1, 0, layout.count);
    for (std::size_t d = static_cast<std::size_t>(inside); d < lanes; ++d) target[d] = InvalidCost;
  }
}

// Window costs of rows [first, end) for columns [columnFirst, columnEnd), one row at a time:
// three rows of pixel costs roll down the picture (the rows above the top and below the bottom
// count as the top and bottom rows).
class CostRows {
 public:
  CostRows(const PixelWord* pixels, int height, const CostLayout& layout, DepthKernel kernel,
           int columnFirst, int columnEnd)
      : pixels_(pixels),
        height_(height),
        layout_(layout),
        kernel_(kernel),
        first_(columnFirst),
        end_(columnEnd),
        pixelFirst_(std::max(columnFirst - 1, 0)),
        pixelEnd_(std::min(columnEnd + 1, layout.width)) {
    const std::size_t row = static_cast<std::size_t>(layout.width) * layout.lanes;
    for (auto& r : rows_) r.resize(row);
    sum3_.resize(row);
  }

  // Takes another band of columns from the next row on.
  void Columns(int columnFirst, int columnEnd) {
    first_ = columnFirst;
    end_ = columnEnd;
    pixelFirst_ = std::max(columnFirst - 1, 0);
    pixelEnd_ = std::min(columnEnd + 1, layout_.width);
    nextRow_ = -2;
  }

  // Writes the window costs of `y` to out (a whole row's layout; only the columns of this piece).
  // Rows must come in increasing order, one apart, from any start.
  void Next(int y, std::uint8_t* out) {
    if (y != nextRow_) {
      Fill(0, std::max(y - 1, 0));
      Fill(1, y);
    } else {
      std::swap(rows_[0], rows_[1]);
      std::swap(rows_[1], rows_[2]);
    }
    Fill(2, std::min(y + 1, height_ - 1));
    WindowCostRow(rows_[0].data(), rows_[1].data(), rows_[2].data(), layout_, first_, end_,
                  sum3_.data(), out);
    nextRow_ = y + 1;
  }

 private:
  void Fill(int slot, int y) {
    PixelCostRow(kernel_, pixels_ + static_cast<std::size_t>(y) * layout_.width, layout_,
                 pixelFirst_, pixelEnd_, rows_[slot].data());
  }

  const PixelWord* pixels_;
  int height_;
  CostLayout layout_;
  DepthKernel kernel_;
  int first_, end_, pixelFirst_, pixelEnd_;
  int nextRow_ = -2;
  std::vector<std::uint8_t> rows_[3];
  std::vector<std::uint8_t> sum3_;
};

struct Matcher {
  const PixelWord* pixels;
  int width;
  int height;
  DepthKernel kernel;
  int threads;
  CostLayout layout;
};

// The sub-pixel offset of the best separation in sixteenths: the vertex of the parabola through
// the sums beside it, within half a pixel.
int SubPixelOffset(int before, int at, int after) {
  const int curvature = before + after - 2 * at;
  if (curvature <= 0) return 0;
  const float offset = 8.0f * static_cast<float>(before - after) / static_cast<float>(curvature);
  return std::clamp(static_cast<int>(offset < 0.0f ? offset - 0.5f : offset + 0.5f), -8, 8);
}

// What chance gives: the window costs of every separation summed over a sample of pixels.
struct ChanceCost {
  std::int64_t sum = 0;
  std::int64_t count = 0;
};

// Every eighth column of every eighth row is sampled for the chance cost.
constexpr int ChanceSampleStep = 8;

// The map row from the row's sums and window costs: the best separation of every column, refined
// to sixteenths, unknown (0) where its pair leaves the picture; matchCost gets the window cost of
// the best separation, chance the costs of all separations of the sampled columns.
void FinishRow(const Matcher& m, int y, const std::uint16_t* sums, const std::uint8_t* costs,
               std::vector<std::uint16_t>& best, std::uint16_t* out, std::uint8_t* matchCost,
               ChanceCost& chance) {
  const CostLayout& layout = m.layout;
  const std::size_t lanes = static_cast<std::size_t>(layout.lanes);
  BestSeparations(m.kernel, sums, layout, best.data());
  const bool sampled = y % ChanceSampleStep == 0;
  for (int c = 0; c < layout.width; ++c) {
    const std::uint8_t* cost = costs + c * lanes;
    if (sampled && c % ChanceSampleStep == 0) {
      for (int d = 0; d < layout.count; ++d) {
        if (cost[d] == InvalidCost) continue;
        chance.sum += cost[d];
        ++chance.count;
      }
    }
    const int d = best[c];
    const int s = layout.low + d;
    matchCost[c] = cost[d];
    out[c] = 0;
    if (!PairInside(c, s, layout.width)) continue;
    const std::uint16_t* sum = sums + c * lanes;
    int offset = 0;
    if (d > 0 && d + 1 < layout.count) offset = SubPixelOffset(sum[d - 1], sum[d], sum[d + 1]);
    out[c] = static_cast<std::uint16_t>(s * SeparationScale + offset);
  }
}

// A path down or up the picture: the last row's L and the one being made, each with a guard lane
// before and after (read by the vector steps beside the end lanes, and not used). Which of the two
// is the last row follows from the number of steps taken, so that threads stepping different
// bands of columns agree.
class VerticalPath {
 public:
  explicit VerticalPath(std::size_t rowCells)
      : rows_{std::vector<std::uint16_t>(rowCells + 2, 0xFFFF),
              std::vector<std::uint16_t>(rowCells + 2, 0xFFFF)} {}

  // Takes step `step` (0 for the row the path begins at) over columns [first, end) and adds it to
  // sums (or, with replace, writes it there).
  void Step(const Matcher& m, int step, const std::uint8_t* costs, int first, int end, bool replace,
            std::uint16_t* sums) {
    VerticalPathStep(m.kernel, costs, m.layout, Penalties, first, end, step == 0, replace,
                     Last(step), rows_[(step + 1) & 1].data() + 1, sums);
  }
  // The row before step `step`.
  std::uint16_t* Last(int step) { return rows_[step & 1].data() + 1; }

 private:
  std::vector<std::uint16_t> rows_[2];
};

// Waits for another thread's progress: a row takes some tens of microseconds, so a while
// spinning, then giving the processor away between looks.
template <typename Condition>
void AwaitCondition(const Condition& met) {
  for (int spin = 0; !met(); ++spin) {
    if (spin < 2000) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    } else {
      std::this_thread::yield();
    }
  }
}

// A counter each thread advances by itself, on a cache line of its own.
struct alignas(64) ThreadCount {
  std::atomic<int> value{0};
};

// The least of the threads' counts.
int LeastCount(const std::vector<ThreadCount>& counts, int threads) {
  int least = counts[0].value.load(std::memory_order_acquire);
  for (int t = 1; t < threads; ++t)
    least =
        std::min(least, counts[static_cast<std::size_t>(t)].value.load(std::memory_order_acquire));
  return least;
}

// Whether thread t's count is behind another's while no thread's is below it: the thread holding
// the others up, which goes on with its own rows rather than taking work they could take.
bool HoldingUp(const std::vector<ThreadCount>& counts, int threads, int t) {
  const int own = counts[static_cast<std::size_t>(t)].value.load(std::memory_order_acquire);
  bool behind = false;
  for (int i = 0; i < threads; ++i) {
    const int other = counts[static_cast<std::size_t>(i)].value.load(std::memory_order_acquire);
    if (other < own) return false;
    if (other > own) behind = true;
  }
  return behind;
}

// Claims item `next` of a queue when ready(next) holds; -1 when the next item is not ready or the
// queue is at `end`.
template <typename Ready>
int ClaimReady(std::atomic<int>& next, int end, const Ready& ready) {
  int item = next.load(std::memory_order_acquire);
  while (item < end && ready(item)) {
    if (next.compare_exchange_weak(item, item + 1, std::memory_order_acq_rel)) return item;
  }
  return -1;
}

// Uninitialised storage: every element is written before it is read, so the pages are touched
// once, by the work itself.
template <typename T>
std::unique_ptr<T[]> Storage(std::size_t count) {
  return std::unique_ptr<T[]>(new T[count]);
}

// Rows of a block and of the look-ahead below it that the path up the picture starts in.
constexpr int BlockRows = 64;
constexpr int LeadRows = 16;

// Semi-global matching over separations layout.low .. low + count - 1: the map's values and the
// window cost of each pixel's best separation. Down the picture go the window costs, the top-down
// path and the two paths along each row; then, a block of rows at a time, the bottom-up path runs
// up from LeadRows rows below the block (from the bottom row for the last block) and the block's
// rows get their best separations. Only BlockRows + LeadRows rows of costs and sums are held, so
// they stay in the cache. Each thread takes a band of columns for the costs and the paths down and
// up, and every so many rows a whole row's paths along it or its best separations, once all bands
// have that row.
std::vector<std::uint16_t> MatchSeparations(const Matcher& m, std::vector<std::uint8_t>& matchCosts,
                                            ChanceCost& chance) {
  const CostLayout& layout = m.layout;
  const std::size_t rowCells = static_cast<std::size_t>(m.width) * layout.lanes;
  constexpr int ringRows = BlockRows + LeadRows;
  const int threads = std::clamp(m.width / 64, 1, std::max(m.threads, 1));

  std::vector<std::uint16_t> map(static_cast<std::size_t>(m.width) * m.height);
  matchCosts.resize(map.size());
  const auto costs = Storage<std::uint8_t>(rowCells * ringRows);
  const auto sums = Storage<std::uint16_t>(rowCells * ringRows);
  auto costRow = [&](int y) {
    return costs.get() + rowCells * static_cast<std::size_t>(y % ringRows);
  };
  auto sumRow = [&](int y) {
    return sums.get() + rowCells * static_cast<std::size_t>(y % ringRows);
  };

  // Each thread's own rows, made before the threads meet: they wait for each other, so none may
  // fail half way. The paths down and up keep their rows per thread, whose band alone they touch.
  struct Worker {
    Worker(const Matcher& m, std::size_t rowCells)
        : source(m.pixels, m.height, m.layout, m.kernel, 0, m.width),
          best(m.width),
          lead(rowCells),
          down(rowCells),
          up(rowCells) {}
    CostRows source;
    std::vector<std::uint16_t> best;
    std::vector<std::uint16_t> lead;  // where the path up writes in the lead rows
    VerticalPath down, up;
    ChanceCost chance;
  };
  std::vector<std::unique_ptr<Worker>> workers;
  for (int t = 0; t < threads; ++t) workers.push_back(std::make_unique<Worker>(m, rowCells));
  // How far each band has come: rows made going down, steps taken going up (over all blocks).
  std::vector<ThreadCount> madeDown(static_cast<std::size_t>(threads));
  std::vector<ThreadCount> stepsUp(static_cast<std::size_t>(threads));
  // The work on whole rows, taken by whichever thread is free once every band has the rows:
  // pairs of rows along (numbered from the top), the best separations of a block's rows (numbered
  // through all blocks from the top, each block's rows from its bottom up).
  std::atomic<int> nextPair{0}, rowsAlong{0}, nextFinish{0}, rowsFinished{0};
  RunTogether(threads, [&](int t, int count) {
    Worker& w = *workers[static_cast<std::size_t>(t)];
    const int first = static_cast<int>(static_cast<long long>(m.width) * t / count);
    const int end = static_cast<int>(static_cast<long long>(m.width) * (t + 1) / count);
    w.source.Columns(first, end);
    int made = 0;    // rows gone down so far
    int upBase = 0;  // steps up taken before this block
    for (int top = 0; top < m.height; top += BlockRows) {
      const int bottom = std::min(top + BlockRows, m.height);
      const int lead = std::min(bottom + LeadRows, m.height);
      // The rows along whose both rows every band has made.
      auto along = [&] {
        const int pair = ClaimReady(nextPair, (lead + 1) / 2, [&](int p) {
          return LeastCount(madeDown, count) >= std::min(2 * p + 2, lead);
        });
        if (pair < 0) return false;
        const int row0 = 2 * pair, rows = std::min(2, lead - row0);
        const std::uint8_t* pairCosts[HorizontalRowsMax] = {costRow(row0),
                                                            costRow(row0 + rows - 1)};
        std::uint16_t* const pairSums[HorizontalRowsMax] = {sumRow(row0), sumRow(row0 + rows - 1)};
        HorizontalPaths(m.kernel, pairCosts, pairSums, rows, layout, Penalties);
        rowsAlong.fetch_add(rows, std::memory_order_acq_rel);
        return true;
      };
      for (; made < lead; ++made) {
        w.source.Next(made, costRow(made));
        w.down.Step(m, made, costRow(made), first, end, true, sumRow(made));
        madeDown[static_cast<std::size_t>(t)].value.store(made + 1, std::memory_order_release);
        while (!HoldingUp(madeDown, count, t) && along()) {
        }
      }
      // Every row's paths along it are in its sums before the path up adds to them.
      AwaitCondition([&] { return along() || rowsAlong.load(std::memory_order_acquire) >= lead; });
      AwaitCondition([&] { return rowsAlong.load(std::memory_order_acquire) >= lead; });

      // The best separations of the rows every band has taken the path up through.
      auto finish = [&] {
        const int item = ClaimReady(nextFinish, bottom, [&](int g) {
          const int y = bottom - 1 - (g - top);
          return LeastCount(stepsUp, count) >= upBase + lead - y;
        });
        if (item < 0) return false;
        const int y = bottom - 1 - (item - top);
        const std::size_t at = static_cast<std::size_t>(y) * m.width;
        FinishRow(m, y, sumRow(y), costRow(y), w.best, map.data() + at, matchCosts.data() + at,
                  w.chance);
        rowsFinished.fetch_add(1, std::memory_order_acq_rel);
        return true;
      };
      for (int y = lead - 1; y >= top; --y) {
        // The lead rows take the path up and do not keep it: their own block adds its own.
        std::uint16_t* target = y >= bottom ? w.lead.data() : sumRow(y);
        w.up.Step(m, lead - 1 - y, costRow(y), first, end, y >= bottom, target);
        stepsUp[static_cast<std::size_t>(t)].value.store(upBase + lead - y,
                                                         std::memory_order_release);
        while (!HoldingUp(stepsUp, count, t) && finish()) {
        }
      }
      // The block's rows are no longer read before the next block's rows take their places.
      AwaitCondition(
          [&] { return finish() || rowsFinished.load(std::memory_order_acquire) >= bottom; });
      AwaitCondition([&] { return rowsFinished.load(std::memory_order_acquire) >= bottom; });
      upBase += lead - top;
    }
  });
  for (const auto& w : workers) {
    chance.sum += w->chance.sum;
    chance.count += w->chance.count;
  }
  return map;
}

// Splits the rows of a picture into parts for RunParallel: part i is [PartBegin(i),
// PartBegin(i+1)).
constexpr int RowParts = 16;
int PartBegin(int height, int part) {
  return static_cast<int>(static_cast<long long>(height) * part / RowParts);
}

// Marks unknown what matches little better than chance: a surface hidden behind a nearer one,
// the strips at the sides whose partner lies outside the picture. The limit lies between the
// picture's own noise (the typical cost of the matches found) and the cost chance gives.
void RejectPoorMatches(std::vector<std::uint16_t>& map, const std::vector<std::uint8_t>& costs,
                       int width, int height, const ChanceCost& chance, int threads) {
  std::vector<std::array<std::int64_t, 256>> histograms(RowParts);
  RunParallel(threads, RowParts, [&](int part) {
    auto& histogram = histograms[static_cast<std::size_t>(part)];
    histogram.fill(0);
    const std::size_t from = static_cast<std::size_t>(PartBegin(height, part)) * width;
    const std::size_t to = static_cast<std::size_t>(PartBegin(height, part + 1)) * width;
    for (std::size_t i = from; i < to; ++i)
      if (map[i] != 0) ++histogram[costs[i]];
  });
  std::int64_t histogram[256] = {};
  std::int64_t known = 0;
  for (const auto& part : histograms)
    for (int c = 0; c < 256; ++c)
      histogram[c] += part[static_cast<std::size_t>(c)], known += part[static_cast<std::size_t>(c)];
  if (known == 0 || chance.count == 0) return;
  int typical = 0;
  for (std::int64_t seen = 0; typical < 255; ++typical)
    if ((seen += histogram[typical]) * 2 >= known) break;
  const int random = static_cast<int>(chance.sum / chance.count);
  const int limit = typical + std::max(0, random - typical) * 9 / 10;
  RunParallel(threads, RowParts, [&](int part) {
    const std::size_t from = static_cast<std::size_t>(PartBegin(height, part)) * width;
    const std::size_t to = static_cast<std::size_t>(PartBegin(height, part + 1)) * width;
    for (std::size_t i = from; i < to; ++i)
      if (costs[i] > limit) map[i] = 0;
  });
}

// Whether the picture is plain along its row at (x, y): the pixels three to either side within a
// few levels of it in every channel. Such a place (a plain area, or a horizontal edge) matches at
// every separation alike, so the value the map gives it says nothing of the range.
bool PlainAlongRow(const PixelWord* pixels, int width, int x, int y) {
  constexpr int Levels = 6;
  const PixelWord* at = pixels + static_cast<std::size_t>(y) * width + x;
  for (int dx = -3; dx <= 3; ++dx)
    for (int shift = 0; shift < 24; shift += 8)
      if (ChannelDistance(at[dx], *at, shift) > Levels) return false;
  return true;
}

// How many pixels of the map lie on a surface at each whole separation (index s): known pixels
// whose four neighbours are known and within a pixel of them, so that the scattered values of what
// could not be matched (a hidden surface in a two-colour picture looks like any other) do not
// count, and where the picture is not plain. Only the columns where every searched separation
// stays inside the picture count: at the sides the choice is narrowed to what fits.
std::vector<std::int64_t> SeparationCounts(const std::vector<std::uint16_t>& map,
                                           const PixelWord* pixels, const CostLayout& layout,
                                           int height, int last, int threads) {
  const int high = layout.low + layout.count - 1;
  const int first = std::max(high / 2, 1),
            end = std::min(layout.width - (high - high / 2), layout.width - 1);
  const std::ptrdiff_t stride = layout.width;
  auto near = [](int a, int b) { return b != 0 && std::abs(a - b) <= SeparationScale; };
  std::vector<std::vector<std::int64_t>> parts(
      RowParts, std::vector<std::int64_t>(static_cast<std::size_t>(last) + 2, 0));
  RunParallel(threads, RowParts, [&](int part) {
    std::vector<std::int64_t>& counts = parts[static_cast<std::size_t>(part)];
    for (int y = std::max(PartBegin(height, part), 1);
         y < std::min(PartBegin(height, part + 1), height - 1); ++y) {
      const std::uint16_t* row = map.data() + static_cast<std::size_t>(y) * layout.width;
      for (int c = first; c < end; ++c) {
        const int v = row[c];
        if (v == 0 || !near(v, row[c - 1]) || !near(v, row[c + 1]) || !near(v, row[c - stride]) ||
            !near(v, row[c + stride]) || PlainAlongRow(pixels, layout.width, c, y))
          continue;
        const int s = (v + SeparationScale / 2) / SeparationScale;
        ++counts[static_cast<std::size_t>(std::min(s, last + 1))];
      }
    }
  });
  std::vector<std::int64_t> counts(static_cast<std::size_t>(last) + 2, 0);
  for (const auto& part : parts)
    for (std::size_t i = 0; i < counts.size(); ++i) counts[i] += part[i];
  return counts;
}

}  // namespace

DepthResult FindDepth(const PixelWord* pixels, int width, int height, DepthKernel kernel,
                      int threads) {
  DepthResult result;
  if (width < DepthMinimumWidth || height < DepthMinimumHeight) {
    result.outcome = DepthOutcome::TooSmall;
    return result;
  }
  const SeparationRange range = FindSeparationRange(pixels, width, height, kernel, threads);
  if (range.dominant == 0) {
    result.outcome = DepthOutcome::NoRepetition;
    return result;
  }
  const int lastShift = std::min(width / 2, width - 2 * RangeBlock);
  // The range seen in the block matches, and one separation more beyond each end but the
  // dominant one (the blocks see that plane exactly): a surface that the blocks see only faintly
  // (a narrow ridge, a steep slope) shows in that margin and widens the range below. Not at or
  // above twice the smallest, where sums of separations would match as well.
  int low = std::max(range.low - (range.low == range.dominant ? 0 : 1), DepthMinimumSeparation);
  int high = range.high + (range.high == range.dominant ? 0 : 1);
  high = std::min({high, lastShift, std::max(2 * low - 2, range.dominant)});
  const bool lowIsDominant = low == range.dominant, highIsDominant = high == range.dominant;

  Matcher matcher{pixels, width, height, kernel, std::max(threads, 1), {}};
  std::vector<std::uint16_t> map;
  std::vector<std::int64_t> counts;
  for (int round = 0;; ++round) {
    if (high - low + 1 > MaximumSeparations) {
      // Keep the dominant separation and as much of the rest around it as fits.
      low = std::max(
          low, std::min(range.dominant - MaximumSeparations / 2, high - MaximumSeparations + 1));
      high = low + MaximumSeparations - 1;
    }
    matcher.layout = CostLayout{width, low, high - low + 1, CostLanes(high - low + 1)};
    result.separationsSearched += matcher.layout.count;
    std::vector<std::uint8_t> matchCosts;
    ChanceCost chance;
    map = MatchSeparations(matcher, matchCosts, chance);
    RejectPoorMatches(map, matchCosts, width, height, chance, matcher.threads);
    counts = SeparationCounts(map, pixels, matcher.layout, height, lastShift, matcher.threads);
    std::int64_t known = 0;
    for (const std::int64_t n : counts) known += n;
    // A surface that reaches the margin of the searched range may go on beyond it.
    const std::int64_t edge = std::max<std::int64_t>(16, known / 2000);
    const int step = std::max(4, (high - low) / 4) << round;
    bool widened = false;
    const int lowest = LowestSeparation(range.dominant);
    if (round < WideningRounds && !lowIsDominant && low > lowest && counts[low] >= edge) {
      low = std::max(lowest, low - step);
      widened = true;
    }
    const int highest = std::min({lastShift, 2 * low - 2, HighestSeparation(range.dominant)});
    if (round < WideningRounds && !highIsDominant && high < highest && counts[high] >= edge) {
      high = std::min(highest, high + step);
      widened = true;
    }
    if (!widened) break;
  }

  // The separations the map really holds: its smallest and largest, leaving out the few stray
  // pixels that a match gone wrong leaves.
  std::int64_t known = 0;
  for (const std::int64_t n : counts) known += n;
  if (known == 0) {
    result.outcome = DepthOutcome::NoRepetition;
    return result;
  }
  const std::int64_t stray = std::max<std::int64_t>(3, known / 4000);
  int nearest = 0, farthest = 0;
  for (std::int64_t seen = 0; nearest < static_cast<int>(counts.size()); ++nearest)
    if ((seen += counts[static_cast<std::size_t>(nearest)]) > stray) break;
  farthest = static_cast<int>(counts.size()) - 1;
  for (std::int64_t seen = 0; farthest > 0; --farthest)
    if ((seen += counts[static_cast<std::size_t>(farthest)]) > stray) break;

  result.outcome = DepthOutcome::Found;
  result.map.width = width;
  result.map.height = height;
  result.map.nearSeparation = nearest;
  result.map.farSeparation = farthest;
  result.map.values = std::move(map);
  const std::int64_t unknown = std::count(result.map.values.begin(), result.map.values.end(), 0);
  result.unknownShare =
      static_cast<double>(unknown) / (static_cast<double>(width) * static_cast<double>(height));
  return result;
}
