// An encoder under measurement, fed frames of a ScrollingPage: lumend's striped encoder or a
// reference. Its FrameTracker sees every frame and picture.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bench/frame_tracker.h"
#include "core/encoder_config.h"
#include "core/stripe.h"

namespace lumend::bench {

class Pipeline {
 public:
  Pipeline(Codec codec, std::vector<Stripe> parts)
      : codec_(codec), parts_(std::move(parts)), tracker_(static_cast<int>(parts_.size())) {}
  virtual ~Pipeline() = default;
  // Hands frame n of the page over as frame `frame` (1, 2, …); returns once it is submitted.
  virtual void submit(int n, uint64_t frame) = 0;
  // Returns once every submitted frame is out.
  virtual void finish() = 0;
  // CPU the bench's own threads spent inside the pipeline so far (reading the stream), ms.
  virtual double benchCpuMs() { return 0; }

  Codec codec() const { return codec_; }
  const std::vector<Stripe>& parts() const { return parts_; }
  FrameTracker& tracker() { return tracker_; }

 private:
  const Codec codec_;
  const std::vector<Stripe> parts_;
  FrameTracker tracker_;
};

}  // namespace lumend::bench
