// The test-pattern source: the pattern made from the command line (size, cycle, page image)
// before any thread starts, and the loop that hands its frames to the encoder at the
// configured frame rate until `--frames` passes are done.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/options.h"
#include "core/pattern.h"
#include "core/source_frame.h"

namespace lumend {

// The pattern, or the usage error line to print before exiting 2.
struct PatternSetup {
  std::unique_ptr<TestPattern> pattern;
  std::string error;
};

PatternSetup makeTestPattern(const Options& options);

// Time as the loop sees it; the program uses the system clocks, tests a fake one.
class LoopClock {
 public:
  virtual ~LoopClock() = default;
  virtual double monotonicMs() = 0;
  virtual uint64_t wallUs() = 0;
  // Returns at once when `ms` has passed.
  virtual void sleepUntilMs(double ms) = 0;
};

class SystemLoopClock : public LoopClock {
 public:
  double monotonicMs() override;
  uint64_t wallUs() override;
  void sleepUntilMs(double ms) override;
};

// Hands a frame to `encode` on the first pass and whenever the pattern changed, one pass per
// 1/fps seconds (late passes catch up without skipping). With `maxFrames` above 0, after that
// many passes, and at once when it is negative, it waits 200 ms and calls `finish`, which
// does not return. Errors of `encode` pass through.
void runTestPatternLoop(TestPattern& pattern, int fps, int64_t maxFrames, LoopClock& clock,
                        const std::function<void(const SourceFrame&)>& encode,
                        const std::function<void()>& finish);

}  // namespace lumend
