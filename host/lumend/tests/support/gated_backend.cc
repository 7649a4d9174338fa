#include "tests/support/gated_backend.h"

namespace lumend::testing {

void Gate::open() {
  std::lock_guard<std::mutex> guard(lock_);
  open_ = true;
  changed_.notify_all();
}

void Gate::close() {
  std::lock_guard<std::mutex> guard(lock_);
  open_ = false;
}

void Gate::pass() {
  std::unique_lock<std::mutex> guard(lock_);
  changed_.wait(guard, [&] { return open_; });
  ++passed_;
}

int Gate::passed() {
  std::lock_guard<std::mutex> guard(lock_);
  return passed_;
}

namespace {

class GatedBackend final : public EncoderBackend {
 public:
  GatedBackend(std::shared_ptr<Gate> gate, std::unique_ptr<EncoderBackend> inner)
      : gate_(std::move(gate)), inner_(std::move(inner)) {}
  int32_t open(const EncoderSettings& settings) override { return inner_->open(settings); }
  int32_t reconfigure(const EncoderSettings& settings) override {
    return inner_->reconfigure(settings);
  }
  bool reopensOnReconfigure() const override { return inner_->reopensOnReconfigure(); }
  const std::vector<std::vector<uint8_t>>& parameterSets() const override {
    return inner_->parameterSets();
  }
  int32_t encode(const I420Picture* picture, int64_t ptsUs, bool idr, int forceQp,
                 BackendOutput* out) override {
    if (picture) gate_->pass();
    return inner_->encode(picture, ptsUs, idr, forceQp, out);
  }
  int delayedFrames() override { return inner_->delayedFrames(); }

 private:
  const std::shared_ptr<Gate> gate_;
  const std::unique_ptr<EncoderBackend> inner_;
};

}  // namespace

std::unique_ptr<SessionFactory> gatedSessionFactory(std::shared_ptr<Gate> gate) {
  return makeSoftwareSessionFactory([gate](Codec codec) -> std::unique_ptr<EncoderBackend> {
    return std::make_unique<GatedBackend>(gate, makeBackend(codec));
  });
}

}  // namespace lumend::testing
