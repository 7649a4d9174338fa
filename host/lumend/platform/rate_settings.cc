#include <algorithm>
#include <climits>
#include <cmath>

#include "platform/encoder_backend.h"

namespace lumend {

const char* presetName(Codec codec, bool prioritizeSpeed) {
  if (codec == Codec::h264) return prioritizeSpeed ? "superfast" : "veryfast";
  return prioritizeSpeed ? "ultrafast" : "superfast";
}

int rateKbps(const EncoderSettings& s) {
  return static_cast<int>(std::clamp<int64_t>(s.averageBitRate / 1000, 1, INT_MAX));
}

int vbvBufferKbit(const EncoderSettings& s) {
  const int rate = rateKbps(s);
  if (!s.lowLatencyRateControl) return rate;
  return std::max(1, static_cast<int>(std::lround(rate / std::max(s.fps, 1.0))));
}

int keyIntervalFrames(const EncoderSettings& s) {
  int64_t interval = INT_MAX;
  if (s.maxKeyFrameInterval > 0) interval = std::min(interval, s.maxKeyFrameInterval);
  if (s.maxKeyFrameIntervalDuration > 0) {
    interval = std::min<int64_t>(interval, std::llround(s.maxKeyFrameIntervalDuration * s.fps));
  }
  return static_cast<int>(std::clamp<int64_t>(interval, 1, INT_MAX));
}

}  // namespace lumend
