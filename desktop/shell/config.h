// The one configuration record of zelk-desktop, built once at start-up from the environment and
// where the program runs, and never changed afterwards. Also the two process-wide values.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace zelk {

struct Config {
  std::string cvBin;
  std::optional<std::filesystem::path> bundle;
  std::optional<std::string> previewReason;
  std::optional<std::string> fakeStream;
  std::filesystem::path stateDir;
  std::optional<std::string> screen;
  bool live = false;

  // The host's HTTP port from <stateDir>/instance.env, 7700 when it does not say.
  static uint16_t daemonPort(const Config& config);
};

// Reads one environment variable; none when unset or not valid UTF-8 ("set" includes empty).
using EnvReader = std::function<std::optional<std::string>(const std::string& name)>;
EnvReader processEnvironment();

// Builds the record from `env` and the running executable's path (none when unknown).
Config buildConfig(const EnvReader& env, const std::optional<std::filesystem::path>& executable);

// Set just before each exit the app itself brings about; while false, an exit request without a
// code is refused so that closing the last window never ends the app.
extern std::atomic<bool> QUITTING;
// Each setup run takes the incremented value as its run number: the first run is 1.
extern std::atomic<uint32_t> RUN_ID;

}  // namespace zelk
