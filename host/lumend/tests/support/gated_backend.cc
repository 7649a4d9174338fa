#include "tests/support/gated_backend.h"

#include "tests/support/forwarding_backend.h"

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

class GatedBackend final : public ForwardingBackend {
 public:
  GatedBackend(std::shared_ptr<Gate> gate, std::unique_ptr<EncoderBackend> inner)
      : ForwardingBackend(std::move(inner)), gate_(std::move(gate)) {}
  int32_t encode(const I420Picture* picture, int64_t ptsUs, bool idr, int forceQp,
                 BackendOutput* out) override {
    if (picture) gate_->pass();
    return ForwardingBackend::encode(picture, ptsUs, idr, forceQp, out);
  }

 private:
  const std::shared_ptr<Gate> gate_;
};

}  // namespace

std::unique_ptr<SessionFactory> gatedSessionFactory(std::shared_ptr<Gate> gate) {
  return makeSoftwareSessionFactory([gate](Codec codec) -> std::unique_ptr<EncoderBackend> {
    return std::make_unique<GatedBackend>(gate, makeBackend(codec));
  });
}

}  // namespace lumend::testing
