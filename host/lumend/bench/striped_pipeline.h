// lumend's striped encoder as the program runs it: in-band RGBA frames in, records out on a
// pipe that a reader thread follows. Sessions are counted as they are handed pictures, so a
// frame's parts are known as soon as it is submitted. Frames come as the emulator source
// hands them, with their memory (a message's bytes, here the page's), or lent for the call
// only, as the test pattern lends its buffer (the encoder then copies them).
#pragma once

#include <memory>

#include "bench/bench_support.h"
#include "bench/pipeline.h"

namespace lumend::bench {

class StripedPipeline final : public Pipeline {
 public:
  // `sessionThreads` other than 0 replaces lumend's choice of threads for each session.
  StripedPipeline(Codec codec, int stripes, const ScrollingPage& page, int64_t bitRate,
                  int sessionThreads = 0, bool lent = false);
  ~StripedPipeline() override;
  void submit(int n, uint64_t frame) override;
  void finish() override;
  double benchCpuMs() override;
  // The time encode() takes for frame n again, unchanged: in-band and in place.
  double unchangedMs(int n, uint64_t frame, bool persistent);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumend::bench
