// Waiting in a test for what another thread or process brings about. The bound only turns a hang
// into a failure: it lies far beyond what a loaded machine needs, so no test relies on speed.
#pragma once

#include <chrono>
#include <thread>

namespace zelk::testing {

inline constexpr std::chrono::seconds kPatience{60};

// Polls `done` until it holds; false when it still does not after `limit`.
template <class Predicate>
bool eventually(Predicate&& done, std::chrono::milliseconds limit = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace zelk::testing
