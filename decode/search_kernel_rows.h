// SPDX-License-Identifier: MIT
// The row sums of the SSE2 and AVX2 search kernels, written once over a register: PSADBW on whole
// registers of masked pixel words, the columns left over added one by one. Each kernel's file
// includes this after its target pragma, so that the code is built for its instruction set, and
// passes a type with:
//   Register, Lanes             the register and the pixel words it holds
//   Zero(), Load(pixels)        an empty register; Lanes words from memory
//   AddSad(acc, a, b)           acc plus PSADBW(a, b) in 64-bit lanes
//   Sum(acc)                    the sum of acc's 64-bit lanes
#pragma once

#include <cstdint>

#include "decode/pixel_buffer.h"
#include "decode/pixel_difference.h"

template <typename Isa>
std::int64_t OneShiftSum(const PixelWord* row, int width, int shift) {
  const int end = width - shift;
  typename Isa::Register acc = Isa::Zero();
  int x = 0;
  for (; x + Isa::Lanes <= end; x += Isa::Lanes)
    acc = Isa::AddSad(acc, Isa::Load(row + x), Isa::Load(row + x + shift));
  return Isa::Sum(acc) + ColourDistanceSum(row, x, end, shift);
}

template <typename Isa>
void AddRowSumsWith(const PixelWord* row, int width, int firstShift, int count,
                    std::int64_t* sums) {
  using Register = typename Isa::Register;
  int k = 0;
  // Four shifts share each load of the unshifted row and keep four independent sums in flight.
  for (; k + 4 <= count; k += 4) {
    const int s = firstShift + k;
    const int common = width - (s + 3);
    Register acc0 = Isa::Zero(), acc1 = acc0, acc2 = acc0, acc3 = acc0;
    int x = 0;
    for (; x + Isa::Lanes <= common; x += Isa::Lanes) {
      const Register a = Isa::Load(row + x);
      const PixelWord* b = row + x + s;
      acc0 = Isa::AddSad(acc0, a, Isa::Load(b));
      acc1 = Isa::AddSad(acc1, a, Isa::Load(b + 1));
      acc2 = Isa::AddSad(acc2, a, Isa::Load(b + 2));
      acc3 = Isa::AddSad(acc3, a, Isa::Load(b + 3));
    }
    sums[k] += Isa::Sum(acc0) + ColourDistanceSum(row, x, width - s, s);
    sums[k + 1] += Isa::Sum(acc1) + ColourDistanceSum(row, x, width - s - 1, s + 1);
    sums[k + 2] += Isa::Sum(acc2) + ColourDistanceSum(row, x, width - s - 2, s + 2);
    sums[k + 3] += Isa::Sum(acc3) + ColourDistanceSum(row, x, width - s - 3, s + 3);
  }
  for (; k < count; ++k) sums[k] += OneShiftSum<Isa>(row, width, firstShift + k);
}
