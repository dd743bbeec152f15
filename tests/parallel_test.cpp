// SPDX-License-Identifier: MIT
// The thread helpers: every part runs exactly once whatever the thread count, RunTogether's calls
// all run at the same time, and a part's exception reaches the caller.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <vector>

#include "decode/parallel.h"

namespace {

TEST(Parallel, EveryPartRunsOnceWhateverTheThreadCount) {
  struct Case {
    int threads, parts;
  };
  for (const Case c : {Case{1, 5}, Case{2, 1}, Case{3, 7}, Case{8, 3}, Case{4, 0}}) {
    std::vector<std::atomic<int>> runs(static_cast<std::size_t>(c.parts));
    RunParallel(c.threads, c.parts, [&](int i) { ++runs[static_cast<std::size_t>(i)]; });
    for (int i = 0; i < c.parts; ++i)
      EXPECT_EQ(runs[static_cast<std::size_t>(i)], 1) << c.threads << " threads, part " << i;
  }
}

TEST(Parallel, SlicesCoverTheRangeInOrder) {
  for (const int parts : {1, 2, 3, 7}) {
    std::vector<std::int64_t> begins(static_cast<std::size_t>(parts)), ends(begins.size());
    SplitWork(100, parts, [&](std::int64_t begin, std::int64_t end, int part) {
      begins[static_cast<std::size_t>(part)] = begin;
      ends[static_cast<std::size_t>(part)] = end;
    });
    EXPECT_EQ(begins.front(), 0);
    EXPECT_EQ(ends.back(), 100);
    for (int p = 1; p < parts; ++p)
      EXPECT_EQ(begins[static_cast<std::size_t>(p)], ends[static_cast<std::size_t>(p) - 1]);
  }
}

// Each call waits until all have begun: calls run one after another would never return.
TEST(Parallel, TogetherCallsRunAtOnce) {
  std::atomic<int> arrived{0};
  std::atomic<int> seenCount{0};
  RunTogether(4, [&](int, int count) {
    seenCount = count;
    ++arrived;
    while (arrived.load() < count) std::this_thread::yield();
  });
  EXPECT_GE(seenCount.load(), 1);
  EXPECT_EQ(arrived.load(), seenCount.load());
}

TEST(Parallel, APartsExceptionReachesTheCaller) {
  // On one thread the parts run in order: none after the one that threw.
  int ran = 0;
  EXPECT_THROW(RunParallel(1, 10,
                           [&](int i) {
                             ++ran;
                             if (i == 2) throw std::runtime_error("part 2");
                           }),
               std::runtime_error);
  EXPECT_EQ(ran, 3);
  EXPECT_THROW(RunParallel(3, 10,
                           [](int i) {
                             if (i == 5) throw std::runtime_error("part 5");
                           }),
               std::runtime_error);
  EXPECT_THROW(SplitWork(10, 2,
                         [](std::int64_t, std::int64_t, int part) {
                           if (part == 1) throw std::runtime_error("slice 1");
                         }),
               std::runtime_error);
}

}  // namespace
