// WorkerPool runs the iterations of one loop concurrently on a fixed set of threads and the
// caller's, and returns when all are done. One loop runs at a time.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace lumend {

class WorkerPool {
 public:
  explicit WorkerPool(int threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // body(0) … body(count - 1), concurrently; `body` must not throw.
  void run(int count, const std::function<void(int)>& body);

 private:
  void work();
  // Takes and runs iterations of the current loop until none is left; `guard` holds lock_.
  void drain(std::unique_lock<std::mutex>& guard);

  std::mutex runLock_;  // one loop at a time
  std::mutex lock_;
  std::condition_variable wake_, done_;
  const std::function<void(int)>* body_ = nullptr;
  int count_ = 0;
  int next_ = 0;
  int finished_ = 0;
  uint64_t generation_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace lumend
