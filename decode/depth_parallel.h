// SPDX-License-Identifier: MIT
// Runs the parts of a piece of work on several threads. Each part writes only its own output, so
// what comes out does not depend on how many threads ran or which thread took which part.
#pragma once

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

// Calls work(i) once for every i in [0, parts), on up to `threads` threads (the calling one
// included), and returns when all calls have returned. An exception a part throws (bad_alloc)
// stops the parts not yet begun and is thrown again here.
template <typename Work>
void RunParallel(int threads, int parts, const Work& work) {
  std::atomic<int> next{0};
  std::exception_ptr failure;
  std::mutex failureLock;
  auto run = [&] {
    try {
      for (int i = next.fetch_add(1); i < parts; i = next.fetch_add(1)) work(i);
    } catch (...) {
      next.store(parts);
      const std::lock_guard<std::mutex> guard(failureLock);
      if (!failure) failure = std::current_exception();
    }
  };
  std::vector<std::thread> pool;
  const int helpers = std::max(0, std::min(threads, parts) - 1);
  pool.reserve(static_cast<std::size_t>(helpers));
  for (int i = 0; i < helpers; ++i) {
    try {
      pool.emplace_back(run);
    } catch (const std::system_error&) {
      break;  // fewer threads; the calling thread still does every part left
    }
  }
  run();
  for (std::thread& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
}

// Runs work(index, count) on `count` threads at once (the calling one included), count at most
// `threads` and fewer when no more threads can be started, and returns when all have returned.
// The calls may wait for each other: every index below count runs, each on a thread of its own.
// work must not throw.
template <typename Work>
void RunTogether(int threads, const Work& work) {
  std::atomic<int> count{-1};
  auto body = [&](int index) {
    int n = count.load(std::memory_order_acquire);
    while (n < 0) {
      count.wait(n, std::memory_order_acquire);
      n = count.load(std::memory_order_acquire);
    }
    if (index < n) work(index, n);
  };
  std::vector<std::thread> pool;
  pool.reserve(static_cast<std::size_t>(std::max(threads - 1, 0)));
  for (int i = 1; i < threads; ++i) {
    try {
      pool.emplace_back(body, i);
    } catch (const std::system_error&) {
      break;
    }
  }
  count.store(1 + static_cast<int>(pool.size()), std::memory_order_release);
  count.notify_all();
  work(0, 1 + static_cast<int>(pool.size()));
  for (std::thread& t : pool) t.join();
}
