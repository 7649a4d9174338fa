/*
 * Tests blocking(timeout, op), which runs an operation that returns an optional. It gives the
 * operation's value when it finishes in time. It gives nothing when the operation throws or
 * finishes late, and a late operation keeps running to its end.
 */
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "base/blocking.h"
#include "tests/support/patience.h"

namespace messagesd {
namespace {

using namespace std::chrono_literals;

TEST(BlockingTest, AnswersTheValueOfAnOperationThatFinishesInTime) {
  EXPECT_EQ(blocking(testing::kPatience, [] { return std::optional<std::string>("done"); }), "done");
  // An empty optional passes through as nothing, which looks the same as a failure to the caller.
  EXPECT_EQ(blocking(testing::kPatience, [] { return std::optional<int>(); }), std::nullopt);
}

TEST(BlockingTest, FailedOperationAnswersNothing) {
  EXPECT_EQ(blocking(testing::kPatience, []() -> std::optional<int> { throw std::runtime_error("decoder broke"); }),
            std::nullopt);
}

TEST(BlockingTest, LateOperationIsLeftRunningAndItsResultDropped) {
  // The promises are held by shared_ptr so that the copies the operation captures live past
  // blocking's return.
  auto release = std::make_shared<std::promise<void>>();
  auto finished = std::make_shared<std::promise<void>>();
  std::shared_future<void> go = release->get_future().share();
  std::future<void> done = finished->get_future();
  const std::optional<std::string> value = blocking(20ms, [go, finished] {
    go.wait();  // held until the caller has given up
    std::optional<std::string> late(std::string(1000, 'x'));
    finished->set_value();
    return late;
  });
  EXPECT_EQ(value, std::nullopt);
  // Released only after blocking has returned, so the operation is certainly late.
  release->set_value();
  // The late result lands in a box nobody reads; the operation still completes cleanly.
  EXPECT_EQ(done.wait_for(testing::kPatience), std::future_status::ready);
}

}  // namespace
}  // namespace messagesd
