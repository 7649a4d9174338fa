#include "platform/cpu_count.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>
#include <vector>

#include "core/stripe_encoder.h"

namespace lumend {
namespace {

// The CPUs the test process may run on, in order.
std::vector<int> allowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

// A thread of its own is pinned, so the rest of the test process keeps its CPUs.
TEST(UsableCpuCount, FollowsAThreadPinnedToOneOrTwoCpusAndSoDoSessionThreads) {
  const std::vector<int> cpus = allowedCpus();
  for (size_t pinned : {size_t{1}, size_t{2}}) {
    if (pinned > cpus.size()) continue;
    SCOPED_TRACE(pinned);
    int count = 0, wholeFrame = 0;
    std::thread([&] {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (size_t i = 0; i < pinned; ++i) CPU_SET(cpus[i], &set);
      ASSERT_EQ(::sched_setaffinity(0, sizeof set, &set), 0);
      count = usableCpuCount();
      wholeFrame = sessionThreads(2346, 2346);
    }).join();
    EXPECT_EQ(count, static_cast<int>(pinned));
    EXPECT_EQ(wholeFrame, static_cast<int>(pinned));
  }
}

}  // namespace
}  // namespace lumend
