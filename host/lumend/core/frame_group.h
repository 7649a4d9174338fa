// FrameGroup tracks, per submitted frame, how many of its stripes are still outstanding, and
// records the frame's time (submission to last stripe out) when at least one stripe produced
// a picture. Its lock is a leaf; the statistics are recorded after it is released.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

namespace lumend {

class Clock;
class EncodeStats;

class FrameGroup {
 public:
  FrameGroup(EncodeStats* stats, Clock& clock) : stats_(stats), clock_(clock) {}

  // A frame was handed to `left` stripes at monotonic time `t0Ms`.
  void begin(uint64_t ptsUs, int left, double t0Ms);
  // One stripe of the frame is done, with a picture (`encoded`) or without.
  // An unknown `ptsUs` is ignored.
  void stripeDone(uint64_t ptsUs, bool encoded);
  // Frames still waiting for stripes.
  size_t pending() const;

 private:
  struct Entry {
    int left = 0;
    bool encoded = false;
    double t0 = 0;
  };
  mutable std::mutex lock_;
  std::map<uint64_t, Entry> pending_;
  EncodeStats* stats_;
  Clock& clock_;
};

}  // namespace lumend
