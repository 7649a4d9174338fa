#include "core/dispatch_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace lumend {
namespace {

TEST(ThreadPoolQueue, RunsPostedAndDelayedTasksOffTheCallersThread) {
  ThreadPoolQueue queue;
  std::promise<std::thread::id> posted, delayed;
  queue.post([&] { posted.set_value(std::this_thread::get_id()); });
  queue.after(5, [&] { delayed.set_value(std::this_thread::get_id()); });
  EXPECT_NE(posted.get_future().get(), std::this_thread::get_id());
  EXPECT_NE(delayed.get_future().get(), std::this_thread::get_id());
}

TEST(ThreadPoolQueue, DestructionDropsTasksNotYetDue) {
  std::atomic<bool> ran{false};
  {
    ThreadPoolQueue queue;
    queue.after(60000, [&] { ran = true; });
  }
  EXPECT_FALSE(ran.load());
}

TEST(ThreadPoolQueue, AThrowingTaskDoesNotEndTheQueue) {
  ThreadPoolQueue queue(1);
  queue.post([] { throw std::runtime_error("task failed"); });
  std::promise<void> next;
  queue.post([&] { next.set_value(); });
  EXPECT_EQ(next.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

}  // namespace
}  // namespace lumend
