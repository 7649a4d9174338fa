// The codec choice and the encoder configuration fixed at start-up and copied into every
// encoder.
#pragma once

#include <cstdint>

#include "platform/codec.h"

namespace lumend {

struct EncoderConfig {
  Codec codec = Codec::h264;
  int64_t bitRate = 8000000;  // bits per second for the whole frame
  int fps = 60;               // expected rate; upper bound for `quality` rates
  bool skipUnchanged = true;  // unchanged stripes are not encoded again
  bool lowLatencyRateControl = false;
};

}  // namespace lumend
