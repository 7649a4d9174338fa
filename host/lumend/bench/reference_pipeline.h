// The reference: FFmpeg's libavcodec wrappers of libx264 and libx265, fed the same frames as
// 4:2:0 pictures that were converted before anything is timed. Either one encoder for the
// whole frame, or one for each of lumend's stripes, each on its own thread as lumend's
// sessions are, with the same preset, tune, bit rate (share), VBV and key-frame interval
// as lumend's sessions.
#pragma once

#include <memory>
#include <string>

#include "bench/bench_support.h"
#include "bench/pipeline.h"

namespace lumend::bench {

struct ReferenceSettings {
  Codec codec = Codec::h264;
  int stripes = 1;      // 1: the whole frame in one picture
  int threads = 1;      // encoder threads for each part
  int64_t bitRate = 8000000;
  int fps = 60;
};

class ReferencePipeline final : public Pipeline {
 public:
  ReferencePipeline(const ReferenceSettings& settings, ScrollingPage& page);
  ~ReferencePipeline() override;
  // Empty when the library refused the settings.
  const std::string& error() const { return error_; }
  void submit(int n, uint64_t frame) override;
  void finish() override;

 private:
  struct Part;
  std::string error_;
  std::vector<std::unique_ptr<Part>> parts_;
};

}  // namespace lumend::bench
