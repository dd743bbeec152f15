// SPDX-License-Identifier: MIT
// The path steps and the choice of the best separation for the vector kernels, written once over
// an instruction set's handful of operations (Ops: a vector of Ops::Lanes 16-bit lanes). Include it
// only from the file of one instruction set, after that file's target pragma.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "decode/depth_kernels.h"

namespace depth_paths {

// The lanes of a column split into chunks of Ops::Lanes; the last may hold fewer (the rest of its
// register holds 0xFFFF, and only its own lanes are read and written).
template <class Ops>
struct Chunks {
  static constexpr int Most = MaximumLanes / Ops::Lanes + 1;
  using Vec = typename Ops::Vec;
  int count;                    // chunks
  int lastLanes;                // lanes of the last chunk
  Vec padding[Most];            // 0xFFFF in the lanes past layout.count, else 0
  Vec firstLane;                // 0xFFFF in lane 0 of chunk 0: it has no lane below
  Vec lastLane[Most];           // 0xFFFF in the lane of layout.count - 1: it has none above
  typename Ops::Shifts shifts;  // what Ops::Up and Ops::Down need

  int LanesOf(int k) const { return k + 1 == count ? lastLanes : Ops::Lanes; }
};

template <class Ops>
Chunks<Ops> MakeChunks(const CostLayout& layout) {
  Chunks<Ops> c;
  c.shifts = Ops::MakeShifts();
  c.count = (layout.lanes + Ops::Lanes - 1) / Ops::Lanes;
  c.lastLanes = layout.lanes - (c.count - 1) * Ops::Lanes;
  std::uint16_t pad[Ops::Lanes], last[Ops::Lanes], first[Ops::Lanes];
  for (int k = 0; k < c.count; ++k) {
    for (int i = 0; i < Ops::Lanes; ++i) {
      pad[i] = Ops::Lanes * k + i >= layout.count ? 0xFFFF : 0;
      last[i] = Ops::Lanes * k + i == layout.count - 1 ? 0xFFFF : 0;
      first[i] = Ops::Lanes * k + i == 0 ? 0xFFFF : 0;
    }
    c.padding[k] = Ops::FromLanes(pad);
    c.lastLane[k] = Ops::FromLanes(last);
    if (k == 0) c.firstLane = Ops::FromLanes(first);
  }
  return c;
}

// The rest of a step once the neighbours are known: L = C + min(prev, neighbours + P1, jump) -
// floor, padding lanes 0xFFFF.
template <class Ops>
inline typename Ops::Vec Finish(const std::uint8_t* costs, const Chunks<Ops>& c, int k,
                                typename Ops::Vec prev, typename Ops::Vec above,
                                typename Ops::Vec below, typename Ops::Vec small,
                                typename Ops::Vec jump, typename Ops::Vec floor) {
  auto best = Ops::AddSaturated(Ops::Min(above, below), small);
  best = Ops::Min(Ops::Min(best, prev), jump);
  const auto costsHere = Ops::LoadCosts(costs + Ops::Lanes * k, c.LanesOf(k));
  return Ops::Or(Ops::Sub(Ops::Add(costsHere, best), floor), c.padding[k]);
}

// One path step with the previous column in registers; returns the minimum of out.
template <class Ops, int N>
inline int Step(const std::uint8_t* costs, const typename Ops::Vec* prev, int prevMin,
                const Chunks<Ops>& c, typename Ops::Vec small, typename Ops::Vec large,
                typename Ops::Vec* out) {
  const auto ones = Ops::Fill(0xFFFF);
  const auto floor = Ops::Fill(prevMin);
  const auto jump = Ops::AddSaturated(floor, large);
  auto lowest = ones;
  for (int k = 0; k < N; ++k) {
    const auto above = Ops::Up(prev[k], k + 1 < N ? prev[k + 1] : ones, c.shifts);
    const auto below = Ops::Down(k > 0 ? prev[k - 1] : ones, prev[k], c.shifts);
    out[k] = Finish<Ops>(costs, c, k, prev[k], above, below, small, jump, floor);
    lowest = Ops::Min(lowest, out[k]);
  }
  return Ops::HorizontalMin(lowest);
}

template <class Ops, int N>
inline int Begin(const std::uint8_t* costs, const Chunks<Ops>& c, typename Ops::Vec* out) {
  auto lowest = Ops::Fill(0xFFFF);
  for (int k = 0; k < N; ++k) {
    out[k] = Ops::Or(Ops::LoadCosts(costs + Ops::Lanes * k, c.LanesOf(k)), c.padding[k]);
    lowest = Ops::Min(lowest, out[k]);
  }
  return Ops::HorizontalMin(lowest);
}

// The paths along rows, with the column's chunks counted at compile time so that they stay in
// registers. Left to right and right to left, on each row, side by side: independent chains keep
// the core busy while each waits for its last column's minimum.
template <class Ops, int N>
void AlongRows(const Chunks<Ops>& c, const std::uint8_t* const costs[], std::uint16_t* const sums[],
               int rows, const CostLayout& layout, PathPenalties penalties) {
  using Vec = typename Ops::Vec;
  const Vec small = Ops::Fill(penalties.small);
  const Vec large = Ops::Fill(penalties.large);
  const std::size_t lanes = static_cast<std::size_t>(layout.lanes);
  constexpr int Ways = 2 * HorizontalRowsMax;
  Vec a[Ways][N], b[Ways][N];
  Vec* prev[Ways];
  Vec* here[Ways];
  int prevMin[Ways] = {};
  for (int way = 0; way < Ways; ++way) {
    prev[way] = a[way];
    here[way] = b[way];
  }
  const int ways = 2 * rows;
  for (int i = 0; i < layout.width; ++i) {
    for (int way = 0; way < ways; ++way) {
      const int col = way % 2 == 0 ? i : layout.width - 1 - i;
      const std::uint8_t* cost = costs[way / 2] + col * lanes;
      const int lowest =
          i == 0 ? Begin<Ops, N>(cost, c, here[way])
                 : Step<Ops, N>(cost, prev[way], prevMin[way], c, small, large, here[way]);
      std::uint16_t* sum = sums[way / 2] + col * lanes;
      for (int k = 0; k < N; ++k) {
        std::uint16_t* at = sum + Ops::Lanes * k;
        Ops::Store(at, c.LanesOf(k), Ops::Add(Ops::Load(at, c.LanesOf(k)), here[way][k]));
      }
      std::swap(prev[way], here[way]);
      prevMin[way] = lowest;
    }
  }
}

// A step of a path down or up the columns [first, end). The neighbours come straight from memory
// one lane to each side; the first separation has none below and the last none above (what memory
// holds there belongs to the columns beside, or is padding).
template <class Ops, int N>
void DownColumns(const Chunks<Ops>& c, const std::uint8_t* costs, const CostLayout& layout,
                 PathPenalties penalties, int first, int end, bool begin, bool replace,
                 const std::uint16_t* previous, std::uint16_t* path, std::uint16_t* sums) {
  using Vec = typename Ops::Vec;
  const Vec small = Ops::Fill(penalties.small);
  const Vec large = Ops::Fill(penalties.large);
  const std::size_t lanes = static_cast<std::size_t>(layout.lanes);
  Vec prev[N], here[N];
  for (int col = first; col < end; ++col) {
    const std::uint16_t* state = previous + col * lanes;
    const std::uint8_t* cost = costs + col * lanes;
    if (begin) {
      Begin<Ops, N>(cost, c, here);
    } else {
      Vec lowest = Ops::Fill(0xFFFF);
      for (int k = 0; k < N; ++k) {
        prev[k] = Ops::Load(state + Ops::Lanes * k, c.LanesOf(k));
        lowest = Ops::Min(lowest, prev[k]);
      }
      const Vec floor = Ops::Fill(Ops::HorizontalMin(lowest));
      const Vec jump = Ops::AddSaturated(floor, large);
      for (int k = 0; k < N; ++k) {
        const Vec above =
            Ops::Or(Ops::Load(state + Ops::Lanes * k + 1, c.LanesOf(k)), c.lastLane[k]);
        Vec below = Ops::Load(state + Ops::Lanes * k - 1, c.LanesOf(k));
        if (k == 0) below = Ops::Or(below, c.firstLane);
        here[k] = Finish<Ops>(cost, c, k, prev[k], above, below, small, jump, floor);
      }
    }
    std::uint16_t* out = path + col * lanes;
    std::uint16_t* sum = sums + col * lanes;
    for (int k = 0; k < N; ++k) {
      const int n = c.LanesOf(k);
      Ops::Store(out + Ops::Lanes * k, n, here[k]);
      Ops::Store(sum + Ops::Lanes * k, n,
                 replace ? here[k] : Ops::Add(Ops::Load(sum + Ops::Lanes * k, n), here[k]));
    }
  }
}

// The forms above for every number of chunks a column can have, chosen by that number.
template <class Ops, std::size_t... I>
constexpr auto AlongRowsForms(std::index_sequence<I...>) {
  return std::array{&AlongRows<Ops, static_cast<int>(I) + 1>...};
}
template <class Ops, std::size_t... I>
constexpr auto DownColumnsForms(std::index_sequence<I...>) {
  return std::array{&DownColumns<Ops, static_cast<int>(I) + 1>...};
}

template <class Ops>
void HorizontalPaths(const std::uint8_t* const costs[], std::uint16_t* const sums[], int rows,
                     const CostLayout& layout, PathPenalties penalties) {
  static constexpr auto forms = AlongRowsForms<Ops>(std::make_index_sequence<Chunks<Ops>::Most>{});
  const Chunks<Ops> c = MakeChunks<Ops>(layout);
  forms[static_cast<std::size_t>(c.count - 1)](c, costs, sums, rows, layout, penalties);
}

template <class Ops>
void VerticalPathStep(const std::uint8_t* costs, const CostLayout& layout, PathPenalties penalties,
                      int first, int end, bool begin, bool replace, const std::uint16_t* previous,
                      std::uint16_t* path, std::uint16_t* sums) {
  static constexpr auto forms =
      DownColumnsForms<Ops>(std::make_index_sequence<Chunks<Ops>::Most>{});
  const Chunks<Ops> c = MakeChunks<Ops>(layout);
  forms[static_cast<std::size_t>(c.count - 1)](c, costs, layout, penalties, first, end, begin,
                                               replace, previous, path, sums);
}

template <class Ops>
void BestSeparations(const std::uint16_t* sums, const CostLayout& layout, std::uint16_t* best) {
  using Vec = typename Ops::Vec;
  const Chunks<Ops> c = MakeChunks<Ops>(layout);
  const std::size_t lanes = static_cast<std::size_t>(layout.lanes);
  Vec v[Chunks<Ops>::Most];
  for (int col = 0; col < layout.width; ++col) {
    const std::uint16_t* sum = sums + col * lanes;
    Vec lowest = Ops::Fill(0xFFFF);
    for (int k = 0; k < c.count; ++k) {
      v[k] = Ops::Or(Ops::Load(sum + Ops::Lanes * k, c.LanesOf(k)), c.padding[k]);
      lowest = Ops::Min(lowest, v[k]);
    }
    const Vec target = Ops::Fill(Ops::HorizontalMin(lowest));
    for (int k = 0; k < c.count; ++k) {
      const int lane = Ops::FirstEqual(v[k], target);
      if (lane >= 0) {
        best[col] = static_cast<std::uint16_t>(Ops::Lanes * k + lane);
        break;
      }
    }
  }
}

}  // namespace depth_paths
