// The striped encoder as the emulator source's sink. A session that cannot be made for a new
// frame size becomes a "lumend" error with the session layer's status as its code, rendered
// like every other error of the process.
#pragma once

#include "app/emulator_source.h"
#include "core/striped_encoder.h"

namespace lumend {

class EncoderSink final : public FrameSink {
 public:
  explicit EncoderSink(StripedEncoder& encoder) : encoder_(encoder) {}

  std::optional<SourceError> encode(const SourceFrame& frame) override {
    if (std::optional<EncoderError> error = encoder_.encode(frame)) {
      return lumendError(error->code, error->description);
    }
    return std::nullopt;
  }

 private:
  StripedEncoder& encoder_;
};

}  // namespace lumend
