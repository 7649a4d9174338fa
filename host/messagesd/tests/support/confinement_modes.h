// The confinements tests run the real server in, and how a command is made to run in each where
// this machine would give it namespaces: under a wrapper that refuses them (and Landlock, for the
// filter alone). Only for the test programs, which are told where the wrapper is.
#pragma once

#include <string>
#include <vector>

namespace messagesd::testing {

enum class Mode { namespaces, landlock, filterAlone };

// Its name as the server's status reports it: "namespaces", "landlock" or "filter".
inline const char* modeName(Mode mode) {
  switch (mode) {
    case Mode::namespaces: return "namespaces";
    case Mode::landlock: return "landlock";
    case Mode::filterAlone: break;
  }
  return "filter";
}

// Its name within a test's name: "Namespaces", "Landlock" or "FilterAlone".
inline const char* modeTitle(Mode mode) {
  switch (mode) {
    case Mode::namespaces: return "Namespaces";
    case Mode::landlock: return "Landlock";
    case Mode::filterAlone: break;
  }
  return "FilterAlone";
}

// What a command runs under to be confined as `mode`; nothing for namespaces.
inline std::vector<std::string> confinedIn(Mode mode) {
  if (mode == Mode::namespaces) return {};
  if (mode == Mode::landlock) return {ZELK_NO_NAMESPACES};
  return {ZELK_NO_NAMESPACES, "--no-landlock"};
}

}  // namespace messagesd::testing
