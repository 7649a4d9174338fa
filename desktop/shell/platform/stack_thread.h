// Runs one task on a new thread with a stack of a chosen size and waits for it; used where a
// start-up step needs more stack than a default thread may give.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace zelk {

// True when the thread ran `task` to its end and `task` returned true; otherwise false with
// `error` set (the thread could not be started, or the task threw or failed).
bool runOnThreadWithStack(std::size_t stackBytes, const std::function<bool(std::string& error)>& task,
                          std::string& error);

}  // namespace zelk
