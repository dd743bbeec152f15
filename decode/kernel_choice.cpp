// SPDX-License-Identifier: MIT
// Which kernel each stage and the depth engine run: what this CPU runs of each, and the fastest of
// each, chosen once.
#include <cstddef>

#include "decode/depth.h"
#include "decode/kernels.h"

namespace {

enum class Isa { Any, Sse2, Avx2, Avx512Bw, Avx512Vbmi };

// Answers from the compiler's CPU-detection builtins, initialising them before every query so that
// a call made before static constructors have run still sees the features. AVX-512 VBMI counts
// only together with what Avx512Bw needs, so a kernel listed under it may also use AVX-512 BW.
bool CpuRuns(Isa isa) {
  __builtin_cpu_init();
  switch (isa) {
    case Isa::Any:
      return true;
    case Isa::Sse2:
      return __builtin_cpu_supports("sse2");
    case Isa::Avx2:
      return __builtin_cpu_supports("avx2");
    case Isa::Avx512Bw:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    case Isa::Avx512Vbmi:
      return CpuRuns(Isa::Avx512Bw) && __builtin_cpu_supports("avx512vbmi");
  }
  // Reached only for a value outside the enumerators: such a kernel is never counted as runnable.
  return false;
}

// A stage's kernels in the order of its list in kernels.h (the scalar one first, the fastest
// last): the name each goes by and what the CPU must run for it.
template <typename Kernel>
struct KernelInfo {
  Kernel kernel;
  const char* name;
  Isa needs;
};

// Each table pairs a kernel with its name and instruction set in the same order as its list in
// kernels.h. The static_asserts below hold this order, and Fastest depends on it.
constexpr KernelInfo<SearchKernel> SearchInfo[] = {
    {SearchKernel::Scalar, "scalar", Isa::Any},
    {SearchKernel::Sse2, "sse2", Isa::Sse2},
    {SearchKernel::Avx2, "avx2", Isa::Avx2},
    {SearchKernel::Avx512, "avx512bw", Isa::Avx512Bw},
    {SearchKernel::Avx512Packed, "avx512vbmi-packed", Isa::Avx512Vbmi},
};
constexpr KernelInfo<DifferenceKernel> DifferenceInfo[] = {
    {DifferenceKernel::Scalar, "scalar", Isa::Any},
    {DifferenceKernel::Sse2, "sse2", Isa::Sse2},
};
constexpr KernelInfo<MapKernel> MapInfo[] = {
    {MapKernel::Scalar, "scalar", Isa::Any},
    {MapKernel::Avx512Vbmi, "avx512vbmi", Isa::Avx512Vbmi},
};
constexpr KernelInfo<DepthKernel> DepthInfo[] = {
    {DepthKernel::Scalar, "scalar", Isa::Any},
    {DepthKernel::Avx2, "avx2", Isa::Avx2},
    {DepthKernel::Avx512, "avx512bw", Isa::Avx512Bw},
};

// True only when both arrays have the same length and the same kernel at every index. A kernel
// added to a list without a table entry, or entered out of order, therefore stops the build.
template <typename Kernel, std::size_t Count, std::size_t Listed>
constexpr bool SameOrder(const KernelInfo<Kernel> (&info)[Count], const Kernel (&list)[Listed]) {
  if (Count != Listed) return false;
  for (std::size_t i = 0; i < Count; ++i)
    if (info[i].kernel != list[i]) return false;
  return true;
}
static_assert(SameOrder(SearchInfo, SearchKernels));
static_assert(SameOrder(DifferenceInfo, DifferenceKernels));
static_assert(SameOrder(MapInfo, MapKernels));
static_assert(SameOrder(DepthInfo, DepthKernels));

// A linear scan; null for a value that is not in the table, for example an integer cast to the
// enum.
template <typename Kernel, std::size_t Count>
const KernelInfo<Kernel>* Find(const KernelInfo<Kernel> (&info)[Count], Kernel kernel) {
  for (const KernelInfo<Kernel>& entry : info)
    if (entry.kernel == kernel) return &entry;
  return nullptr;
}

// An unlisted kernel is never available, so a dispatcher is never asked to run it.
template <typename Kernel, std::size_t Count>
bool Available(const KernelInfo<Kernel> (&info)[Count], Kernel kernel) {
  const KernelInfo<Kernel>* entry = Find(info, kernel);
  return entry != nullptr && CpuRuns(entry->needs);
}

// Unlisted values get "unknown", never a null pointer.
template <typename Kernel, std::size_t Count>
const char* Name(const KernelInfo<Kernel> (&info)[Count], Kernel kernel) {
  const KernelInfo<Kernel>* entry = Find(info, kernel);
  return entry != nullptr ? entry->name : "unknown";
}

// The last one the CPU runs.
template <typename Kernel, std::size_t Count>
Kernel Fastest(const KernelInfo<Kernel> (&info)[Count]) {
  // Walks from the last entry down. For example, on a CPU with AVX2 but without AVX-512,
  // SearchInfo yields Avx2 at index 2. The scalar entry needs Isa::Any, so these tables always
  // return inside the loop.
  for (std::size_t i = Count; i-- > 0;)
    if (CpuRuns(info[i].needs)) return info[i].kernel;
  return Kernel::Scalar;
}

}  // namespace

bool SearchKernelAvailable(SearchKernel kernel) { return Available(SearchInfo, kernel); }
const char* SearchKernelName(SearchKernel kernel) { return Name(SearchInfo, kernel); }
SearchKernel ShippedSearchKernel() {
  // A function-local static is initialised once, thread-safely, on the first call, so every caller
  // in the process sees the same kernel.
  static const SearchKernel chosen = Fastest(SearchInfo);
  return chosen;
}

bool DifferenceKernelAvailable(DifferenceKernel kernel) { return Available(DifferenceInfo, kernel); }
const char* DifferenceKernelName(DifferenceKernel kernel) { return Name(DifferenceInfo, kernel); }
DifferenceKernel ShippedDifferenceKernel() {
  static const DifferenceKernel chosen = Fastest(DifferenceInfo);
  return chosen;
}

bool MapKernelAvailable(MapKernel kernel) { return Available(MapInfo, kernel); }
const char* MapKernelName(MapKernel kernel) { return Name(MapInfo, kernel); }
MapKernel ShippedMapKernel() {
  static const MapKernel chosen = Fastest(MapInfo);
  return chosen;
}

bool DepthKernelAvailable(DepthKernel kernel) { return Available(DepthInfo, kernel); }
const char* DepthKernelName(DepthKernel kernel) { return Name(DepthInfo, kernel); }
DepthKernel ShippedDepthKernel() {
  static const DepthKernel chosen = Fastest(DepthInfo);
  return chosen;
}
