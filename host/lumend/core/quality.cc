#include "core/quality.h"

#include <algorithm>
#include <cmath>

namespace lumend {

namespace {
// Whole-frame rates above this are taken as this, so a stripe's share always fits.
constexpr double kMaxBitRate = 1e12;
}  // namespace

int scaledDim(int d, int s) {
  if (s >= 1000) return d;
  return std::max(16, 2 * static_cast<int>(std::round(static_cast<double>(d) * s / 1000 * 0.5)));
}

int64_t stripeBitRate(int stripeHeight, int totalHeight, int64_t bitRate) {
  const double rate = std::clamp(static_cast<double>(bitRate), 0.0, kMaxBitRate);
  const double share =
      std::trunc(static_cast<double>(stripeHeight) / std::max(totalHeight, 1) * rate);
  return std::max(static_cast<int64_t>(std::min(share, kMaxBitRate)), int64_t{50000});
}

}  // namespace lumend
