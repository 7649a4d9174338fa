// A codec library that hands every call to another (the real one, as a rule): the base of the
// test libraries that watch or hold what a session asks of it, overriding only that.
#pragma once

#include <memory>
#include <utility>

#include "platform/encoder_backend.h"

namespace lumend::testing {

class ForwardingBackend : public EncoderBackend {
 public:
  explicit ForwardingBackend(std::unique_ptr<EncoderBackend> inner) : inner_(std::move(inner)) {}
  int32_t open(const EncoderSettings& settings) override { return inner_->open(settings); }
  int32_t reconfigure(const EncoderSettings& settings) override { return inner_->reconfigure(settings); }
  bool reopensOnReconfigure() const override { return inner_->reopensOnReconfigure(); }
  const std::vector<std::vector<uint8_t>>& parameterSets() const override { return inner_->parameterSets(); }
  int32_t encode(const I420Picture* picture, int64_t ptsUs, bool idr, int forceQp, BackendOutput* out) override {
    return inner_->encode(picture, ptsUs, idr, forceQp, out);
  }
  int delayedFrames() override { return inner_->delayedFrames(); }

 private:
  const std::unique_ptr<EncoderBackend> inner_;
};

}  // namespace lumend::testing
