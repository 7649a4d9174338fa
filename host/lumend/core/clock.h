// The two clocks the encoders read: a monotonic one for pacing and timings, and the wall
// clock for the presentation times of re-encodes. Tests inject a manual clock.
#pragma once

#include <cstdint>

namespace lumend {

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time in milliseconds.
  virtual double monotonicMs() = 0;
  // Wall-clock time in microseconds since 1970.
  virtual uint64_t wallUs() = 0;
};

// The process's real clocks.
class SystemClock final : public Clock {
 public:
  double monotonicMs() override;
  uint64_t wallUs() override;
  static SystemClock& instance();
};

}  // namespace lumend
