// The quality a stream is encoded at, and the parameters of one stripe submission.
#pragma once

#include <cstdint>

namespace lumend {

struct Quality {
  int scale = 1000;         // per mille of the full size, 125..1000
  int64_t bitRate = 0;      // bits per second for the whole frame
  int fps = 60;             // frames per second; below the configured rate, frames are paced
  int maxQP = 0;            // 0: no cap
  int minQP = 0;            // 0: no floor

  friend bool operator==(const Quality&, const Quality&) = default;
};

struct FrameParams {
  int scale = 1000;
  int maxQP = 0;
  int minQP = 0;
  bool force = false;    // encode even when the stripe did not change
  bool refined = false;  // a refine; reported in the stripe's state
};

// A dimension `d` at scale `s` per mille: `d` itself at full scale, else even and at least 16.
int scaledDim(int d, int s);

// A stripe's share of the whole-frame bit rate: proportional to its rows, at least 50000.
int64_t stripeBitRate(int stripeHeight, int totalHeight, int64_t bitRate);

}  // namespace lumend
