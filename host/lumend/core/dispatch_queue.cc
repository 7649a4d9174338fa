#include "core/dispatch_queue.h"

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>

namespace lumend {

namespace {
// No exception leaves a queue thread.
void runGuarded(const std::function<void()>& task) {
  try {
    task();
  } catch (...) {
  }
}
}  // namespace

struct ThreadPoolQueue::Impl {
  explicit Impl(int threads) : pool(static_cast<size_t>(threads < 1 ? 1 : threads)) {}
  asio::thread_pool pool;
};

ThreadPoolQueue::ThreadPoolQueue(int threads) : impl_(std::make_unique<Impl>(threads)) {}

ThreadPoolQueue::~ThreadPoolQueue() {
  impl_->pool.stop();
  impl_->pool.join();
}

void ThreadPoolQueue::post(std::function<void()> task) {
  asio::post(impl_->pool, [task = std::move(task)] { runGuarded(task); });
}

void ThreadPoolQueue::after(double delayMs, std::function<void()> task) {
  auto timer = std::make_shared<asio::steady_timer>(
      impl_->pool.get_executor(),
      std::chrono::microseconds(static_cast<int64_t>(delayMs < 0 ? 0 : delayMs * 1000)));
  timer->async_wait([timer, task = std::move(task)](const std::error_code& error) {
    if (!error) runGuarded(task);
  });
}

}  // namespace lumend
