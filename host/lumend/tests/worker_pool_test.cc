#include "core/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

namespace lumend {
namespace {

TEST(WorkerPool, RunsEveryIterationOnceAndWaitsForAll) {
  for (int threads : {0, 1, 3}) {
    WorkerPool pool(threads);
    for (int count : {0, 1, 5, 64}) {
      std::vector<std::atomic<int>> seen(static_cast<size_t>(count));
      pool.run(count, [&](int i) { seen[static_cast<size_t>(i)]++; });
      for (int i = 0; i < count; ++i) EXPECT_EQ(seen[static_cast<size_t>(i)].load(), 1);
    }
  }
}

TEST(WorkerPool, IterationsRunSideBySide) {
  // Two iterations that each wait for the other finish only when they run at once.
  WorkerPool pool(1);
  std::atomic<int> arrived{0};
  pool.run(2, [&](int) {
    arrived++;
    while (arrived.load() < 2) std::this_thread::yield();
  });
  EXPECT_EQ(arrived.load(), 2);
}

}  // namespace
}  // namespace lumend
