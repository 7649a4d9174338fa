// How long a test waits for what another thread or process is to bring about. Every wait ends
// as soon as its condition holds; the bound only turns a hang into a failure, and is generous so
// that a slow, loaded machine never reaches it.
#pragma once

#include <chrono>
#include <functional>

namespace messagesd::testing {

inline constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(60);

// True once `condition` holds (looked at every few milliseconds); false when `bound` passed first.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound = kPatience);

}  // namespace messagesd::testing
