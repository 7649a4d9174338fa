// DispatchQueue runs work off the caller's thread: at once or after a delay. The encoders use
// it for the key-frame re-encode, the trailing frame of pacing, rendition pre-builds and the
// final flush. Tests inject a manual queue that runs tasks when told.
#pragma once

#include <functional>
#include <memory>

namespace lumend {

class DispatchQueue {
 public:
  virtual ~DispatchQueue() = default;
  virtual void post(std::function<void()> task) = 0;
  virtual void after(double delayMs, std::function<void()> task) = 0;
};

// A concurrent queue on a small thread pool (Asio). Destroying it drops the tasks that have
// not started and waits for the running ones.
class ThreadPoolQueue final : public DispatchQueue {
 public:
  explicit ThreadPoolQueue(int threads = 2);
  ~ThreadPoolQueue() override;
  void post(std::function<void()> task) override;
  void after(double delayMs, std::function<void()> task) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumend
