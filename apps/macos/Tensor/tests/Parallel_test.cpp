// Runs handed out from a shared cursor: every index once, in runs of whole multiples of the
// alignment (but the last) and never shorter than asked (but the last).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "Tensor/backend/cpu/Parallel.h"

namespace tensor::cpu {
namespace {

TEST(ParallelRuns, EveryIndexOnceInAlignedRunsOfAtLeastTheLeast) {
  struct Case {
    int64_t n, least, align;
  };
  const Case cases[] = {
      {0, 1, 1}, {1, 1, 1}, {5, 8, 8}, {17, 1, 1}, {1000, 1, 1}, {1000, 8, 8}, {4099, 64, 8}, {100000, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "n " << c.n << ", least " << c.least << ", align " << c.align);
    std::vector<std::atomic<int>> seen(static_cast<size_t>(c.n));
    std::mutex mutex;
    std::vector<std::pair<int64_t, int64_t>> runs;
    parallel_runs(
        c.n, c.least,
        [&](int64_t b, int64_t e) {
          for (int64_t i = b; i < e; ++i) ++seen[static_cast<size_t>(i)];
          std::lock_guard lock(mutex);
          runs.emplace_back(b, e);
        },
        c.align);
    for (int64_t i = 0; i < c.n; ++i) ASSERT_EQ(seen[static_cast<size_t>(i)].load(), 1) << "index " << i;
    std::sort(runs.begin(), runs.end());
    for (size_t r = 0; r < runs.size(); ++r) {
      const auto [b, e] = runs[r];
      ASSERT_LT(b, e);
      if (e == c.n) continue;
      EXPECT_GE(e - b, c.least);
      EXPECT_EQ((e - b) % c.align, 0);
    }
    if (c.n > 1000 * c.least && thread_count() > 1) {
      // Long runs first, short ones at the end.
      EXPECT_GT(runs.front().second - runs.front().first, 4 * (runs.back().second - runs.back().first));
    }
  }
}

TEST(ParallelRuns, AnErrorInARunReachesTheCaller) {
  std::atomic<int64_t> done{0};
  EXPECT_THROW(parallel_runs(10000, 1,
                             [&](int64_t b, int64_t e) {
                               if (b <= 5000 && 5000 < e) throw std::runtime_error("run failed");
                               done += e - b;
                             }),
               std::runtime_error);
  EXPECT_LT(done.load(), 10000);
}

}  // namespace
}  // namespace tensor::cpu
