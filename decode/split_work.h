// SPDX-License-Identifier: MIT
// Work split into consecutive slices over the machine's threads, for the kernels whose slices are
// independent (every result the same whatever the split).
#pragma once

#include <algorithm>
#include <cstdint>
#include <system_error>
#include <thread>
#include <vector>

#include "decode/kernels.h"

// Runs work(begin, end, part) over `parts` consecutive slices of 0..count, part 0 on the calling
// thread; a slice whose thread cannot start runs on the calling thread too.
template <typename Work>
void SplitWork(std::int64_t count, int parts, const Work& work) {
  std::vector<std::thread> helpers;
  std::vector<int> inline_parts{0};
  for (int part = 1; part < parts; ++part) {
    const std::int64_t begin = count * part / parts, end = count * (part + 1) / parts;
    try {
      helpers.emplace_back(work, begin, end, part);
    } catch (const std::system_error&) {
      inline_parts.push_back(part);
    }
  }
  for (int part : inline_parts) work(count * part / parts, count * (part + 1) / parts, part);
  for (std::thread& helper : helpers) helper.join();
}

// How many slices `count` items of `perThreadMinimum` each at least are worth: one per hardware
// thread at most, and at least one. Below the minimum a second thread costs more than it saves.
inline int PartsFor(std::int64_t count, std::int64_t perThreadMinimum) {
  const std::int64_t parts = std::min<std::int64_t>(HardwareThreads(), count / perThreadMinimum);
  return parts < 1 ? 1 : static_cast<int>(parts);
}
