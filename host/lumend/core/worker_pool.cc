#include "core/worker_pool.h"

namespace lumend {

WorkerPool::WorkerPool(int threads) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void WorkerPool::run(int count, const std::function<void(int)>& body) {
  if (count <= 0) return;
  std::lock_guard<std::mutex> one(runLock_);
  std::unique_lock<std::mutex> guard(lock_);
  body_ = &body;
  count_ = count;
  next_ = 0;
  finished_ = 0;
  ++generation_;
  if (count > 1) wake_.notify_all();
  drain(guard);
  done_.wait(guard, [&] { return finished_ == count_; });
  body_ = nullptr;
}

void WorkerPool::drain(std::unique_lock<std::mutex>& guard) {
  while (body_ && next_ < count_) {
    const int index = next_++;
    const std::function<void(int)>* body = body_;
    guard.unlock();
    (*body)(index);
    guard.lock();
    if (++finished_ == count_) done_.notify_all();
  }
}

void WorkerPool::work() {
  std::unique_lock<std::mutex> guard(lock_);
  uint64_t seen = 0;
  while (true) {
    wake_.wait(guard, [&] { return stop_ || generation_ != seen; });
    if (stop_) return;
    seen = generation_;
    drain(guard);
  }
}

}  // namespace lumend
