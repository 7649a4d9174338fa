#include "bench/frame_tracker.h"

#include <utility>

namespace lumend::bench {

void FrameTracker::begin(uint64_t frame) {
  std::lock_guard<std::mutex> guard(lock_);
  open_[frame].t0 = Clock::now();
}

void FrameTracker::expect(uint64_t frame, int parts) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = open_.find(frame);
  if (it == open_.end()) return;
  it->second.expected = parts;
  phase_.skippedParts += parts_ - parts;
  completeIfDone(it);
}

void FrameTracker::out(int part, uint64_t frame, const uint8_t* data, size_t size) {
  std::lock_guard<std::mutex> guard(lock_);
  phase_.bytes += size;
  auto it = open_.find(frame);
  pictures_[part].push_back(Picture{it == open_.end() ? 0 : frame, {data, data + size}});
  if (it == open_.end()) return;
  phase_.pictureLatencies.push_back(
      std::chrono::duration<double, std::milli>(Clock::now() - it->second.t0).count());
  ++it->second.out;
  completeIfDone(it);
}

void FrameTracker::completeIfDone(std::map<uint64_t, Entry>::iterator it) {
  const Entry& e = it->second;
  if (e.expected < 0 || e.out < e.expected) return;
  if (e.expected == 0) {
    ++phase_.skippedFrames;
  } else {
    ++phase_.frames;
    phase_.latencies.push_back(
        std::chrono::duration<double, std::milli>(Clock::now() - e.t0).count());
  }
  open_.erase(it);
  changed_.notify_all();
}

void FrameTracker::waitInFlight(size_t n) {
  std::unique_lock<std::mutex> guard(lock_);
  changed_.wait(guard, [&] { return open_.size() <= n; });
}

Phase FrameTracker::takePhase() {
  std::lock_guard<std::mutex> guard(lock_);
  return std::exchange(phase_, Phase{});
}

std::vector<Picture> FrameTracker::pictures(int part) {
  std::lock_guard<std::mutex> guard(lock_);
  return pictures_[part];
}

}  // namespace lumend::bench
