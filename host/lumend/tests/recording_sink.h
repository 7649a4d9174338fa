// A frame sink for tests that keeps a copy of every frame it was given and can be told to
// fail on the n-th one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "app/emulator_source.h"

namespace lumend::testing {

// Keeps a copy of every frame it is given, as its memory held it at the call.
class RecordingSink : public FrameSink {
 public:
  struct Received {
    SourceFrame frame;
    std::vector<uint8_t> memory;  // height × rowBytes bytes from base
  };

  std::optional<SourceError> encode(const SourceFrame& frame) override {
    std::lock_guard<std::mutex> guard(mutex_);
    Received r{frame, std::vector<uint8_t>(frame.base, frame.base + static_cast<size_t>(frame.height) * frame.rowBytes)};
    frames_.push_back(std::move(r));
    changed_.notify_all();
    if (failAt_ && frames_.size() == *failAt_) return SourceError{"encoder session failed"};
    return std::nullopt;
  }

  void failOnFrame(size_t n) { failAt_ = n; }
  // Waits until at least `n` frames arrived.
  bool waitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return frames_.size() >= n; });
  }
  std::vector<Received> frames() {
    std::lock_guard<std::mutex> guard(mutex_);
    return frames_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Received> frames_;
  std::optional<size_t> failAt_;
};

}  // namespace lumend::testing
