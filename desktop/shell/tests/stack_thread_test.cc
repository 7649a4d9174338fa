#include "platform/stack_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>
#include <thread>

namespace zelk {
namespace {

TEST(RunOnThreadWithStack, RunsTheTaskOnAnotherThreadWithTheStackAsked) {
  constexpr size_t kStack = 8 * 1024 * 1024;
  size_t seen = 0;
  std::thread::id ranOn;
  std::string error;
  ASSERT_TRUE(runOnThreadWithStack(
      kStack,
      [&](std::string&) {
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &seen);
        pthread_attr_destroy(&attr);
        ranOn = std::this_thread::get_id();
        return true;
      },
      error))
      << error;
  EXPECT_GE(seen, kStack);
  EXPECT_NE(ranOn, std::this_thread::get_id());
}

TEST(RunOnThreadWithStack, ReportsAFailingOrThrowingTask) {
  std::string error;
  EXPECT_FALSE(runOnThreadWithStack(1 << 20, [](std::string& e) { e = "no pages"; return false; }, error));
  EXPECT_EQ(error, "no pages");
  EXPECT_FALSE(runOnThreadWithStack(1 << 20, [](std::string&) -> bool { throw std::runtime_error("boom"); }, error));
  EXPECT_EQ(error, "boom");
}

TEST(RunOnThreadWithStack, ImpossibleStackIsAnError) {
  std::string error;
  bool ran = false;
  EXPECT_FALSE(runOnThreadWithStack(1, [&](std::string&) { return ran = true; }, error));
  EXPECT_FALSE(ran);
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace zelk
