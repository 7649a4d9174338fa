#include "app/pattern_source.h"

#include <chrono>
#include <thread>

#include "platform/page_image.h"

namespace lumend {

PatternSetup makeTestPattern(const Options& options) {
  PatternSetup setup;
  int64_t width = 1080, height = 2346;
  if (options.size.size() == 1) {
    width = options.size[0];
  } else if (options.size.size() >= 2) {
    width = options.size[0];
    height = options.size[1];
  }
  // The page is three frames tall: refused before it is drawn.
  if (!withinFrameLimit(width, height)) {
    setup.error = "lumend: --size needs a width and height from 1 up to " +
                  std::to_string(kMaxFrameMacroblocks) + " blocks of 16x16 pixels in all\n";
    return setup;
  }
  const int w = static_cast<int>(width), h = static_cast<int>(height);
  auto pattern = std::make_unique<TestPattern>(w, h, options.pattern);
  if (options.cycleArg.size() == 3) {
    pattern->setCycle({static_cast<double>(options.cycleArg[0]),
                       static_cast<double>(options.cycleArg[1]),
                       static_cast<double>(options.cycleArg[2])});
  }
  if (options.pageArg) {
    const std::vector<std::string_view> parts = splitPieces(*options.pageArg, ':');
    const std::string path = parts.empty() ? std::string() : std::string(parts[0]);
    const auto image = path.empty() ? std::nullopt : loadRGBA(path, w, h);
    if (!image) {
      setup.error = "lumend: can't read " + path + " as a " + std::to_string(w) + "x" +
                    std::to_string(h) + " image\n";
      return setup;
    }
    const std::optional<int64_t> top = parts.size() > 1 ? parseInteger(parts[1]) : std::nullopt;
    const std::optional<int64_t> bottom = parts.size() > 2 ? parseInteger(parts[2]) : std::nullopt;
    pattern->useScreenshot(*image, top.value_or(height * 12 / 100), bottom.value_or(height * 90 / 100));
  }
  setup.pattern = std::move(pattern);
  return setup;
}

double SystemLoopClock::monotonicMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

uint64_t SystemLoopClock::wallUs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

void SystemLoopClock::sleepUntilMs(double ms) {
  const double left = ms - monotonicMs();
  if (left > 0) std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(left));
}

void runTestPatternLoop(TestPattern& pattern, int fps, int64_t maxFrames, LoopClock& clock,
                        const std::function<void(const SourceFrame&)>& encode,
                        const std::function<void()>& finish) {
  const auto endAfterPause = [&] {
    clock.sleepUntilMs(clock.monotonicMs() + 200);
    finish();
  };
  if (maxFrames < 0) {
    endAfterPause();
    return;
  }
  const double start = clock.monotonicMs();
  for (int64_t i = 0;; ++i) {
    const bool changed = pattern.next(clock.monotonicMs());
    if (changed || i == 0) {
      SourceFrame frame;
      frame.base = pattern.frame().data();
      frame.width = pattern.width();
      frame.height = pattern.height();
      frame.rowBytes = pattern.width() * 4;
      frame.bottomUp = false;
      frame.ptsUs = clock.wallUs();
      frame.persistent = false;
      encode(frame);
    }
    clock.sleepUntilMs(start + static_cast<double>(i + 1) * 1000.0 / fps);
    if (maxFrames > 0 && i + 1 >= maxFrames) {
      endAfterPause();
      return;
    }
  }
}

}  // namespace lumend
