// SPDX-License-Identifier: MIT
// Work run on several threads at once. Each part of a piece of work writes only its own output, so
// what comes out does not depend on how many threads ran or which thread took which part.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "decode/kernels.h"

// Runs work(index, count) on `count` threads at once (the calling one included), count at most
// `threads` and fewer when no more threads can be started, and returns when all have returned.
// The calls may wait for each other: every index below count runs, each on a thread of its own.
// work must not throw (a call that waits for one that threw would wait for ever).
template <typename Work>
void RunTogether(int threads, const Work& work) {
  // The helpers learn how many of them started once all have been asked for. A mutex and a
  // condition variable carry it: the C++20 atomic wait of the 32-bit Windows build's library can
  // miss the notification and leave a helper waiting for ever.
  std::mutex lock;
  std::condition_variable started;
  int count = -1;
  auto body = [&](int index) {
    int n;
    {
      std::unique_lock<std::mutex> guard(lock);
      started.wait(guard, [&] { return count >= 0; });
      n = count;
    }
    if (index < n) work(index, n);
  };
  std::vector<std::thread> pool;
  pool.reserve(static_cast<std::size_t>(std::max(threads - 1, 0)));
  for (int i = 1; i < threads; ++i) {
    try {
      pool.emplace_back(body, i);
    } catch (const std::system_error&) {
      break;  // fewer threads; those started learn the count below
    }
  }
  {
    const std::lock_guard<std::mutex> guard(lock);
    count = 1 + static_cast<int>(pool.size());
  }
  started.notify_all();
  work(0, 1 + static_cast<int>(pool.size()));
  for (std::thread& t : pool) t.join();
}

// Calls work(i) once for every i in [0, parts), on up to `threads` threads (the calling one
// included), each thread taking the next part not yet begun, and returns when all calls have
// returned. An exception a part throws (bad_alloc) stops the parts not yet begun and is thrown
// again here.
template <typename Work>
void RunParallel(int threads, int parts, const Work& work) {
  std::atomic<int> next{0};
  std::exception_ptr failure;
  std::mutex failureLock;
  RunTogether(std::min(threads, parts), [&](int, int) {
    try {
      for (int i = next.fetch_add(1); i < parts; i = next.fetch_add(1)) work(i);
    } catch (...) {
      next.store(parts);
      const std::lock_guard<std::mutex> guard(failureLock);
      if (!failure) failure = std::current_exception();
    }
  });
  if (failure) std::rethrow_exception(failure);
}

// Runs work(begin, end, part) over `parts` consecutive slices of 0..count on up to the machine's
// threads, each thread taking the next slice not yet begun; exceptions as RunParallel.
template <typename Work>
void SplitWork(std::int64_t count, int parts, const Work& work) {
  RunParallel(std::min(parts, HardwareThreads()), parts, [&](int part) {
    work(count * part / parts, count * (part + 1) / parts, part);
  });
}

// How many slices `count` items are cut into: a few for each hardware thread, so that a thread
// slowed by other work leaves its share to the others, of `perSliceMinimum` items at least (below
// that a slice costs more than it saves), and at least one.
constexpr int SlicesPerThread = 4;
// The slice size for work of a few operations a pixel.
constexpr std::int64_t PixelsPerSlice = 1 << 17;
inline int PartsFor(std::int64_t count, std::int64_t perSliceMinimum) {
  const std::int64_t parts =
      std::min<std::int64_t>(SlicesPerThread * HardwareThreads(), count / perSliceMinimum);
  return parts < 1 ? 1 : static_cast<int>(parts);
}
