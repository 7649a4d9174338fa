#include "tests/support/patience.h"

#include <thread>

namespace messagesd::testing {

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
  const auto giveUp = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= giveUp) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace messagesd::testing
