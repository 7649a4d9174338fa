// Waiting in a window test, whose thread is the toolkit's main thread: the main loop is turned
// while the test waits, so that what it waits for can happen. The bound only turns a hang into a
// failure, as in eventually.h.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>
#include <thread>

#include "eventually.h"

namespace zelk::testing {

// Turns the default main context until `done` holds; false when it still does not after `limit`.
inline bool spinMainLoop(const std::function<bool()>& done, std::chrono::milliseconds limit = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < deadline)
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return done();
}

}  // namespace zelk::testing
