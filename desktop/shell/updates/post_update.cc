#include "updates/post_update.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include "app_handle.h"
#include "config.h"
#include "platform/process.h"
#include "updates/apply.h"
#include "updates/records.h"
#include "updates/updater_hooks.h"

namespace zelk::updates {
namespace fs = std::filesystem;

namespace {

constexpr int kBusyRounds = 360;
constexpr std::chrono::seconds kBusyWait{60};

// Waits for a host that is not busy, runs the setup once and records the version when it succeeded.
void postUpdateThread(UpdaterHooks hooks, std::string cvBin, fs::path dataDir, std::string version) noexcept try {
  for (int round = 0; round < kBusyRounds; ++round) {
    Busy busy = busyNow(cvBin);
    if (busy.state == Busy::State::Idle || busy.state == Busy::State::Exit3) {
      std::vector<std::string> argv{cvBin};
      for (auto& arg : postUpdateArgs()) argv.push_back(arg);
      SpawnOptions options{argv, std::nullopt, Stream::Inherit, Stream::Null, Stream::Null};
      if (hooks.guiPath) options.path = hooks.guiPath();
      RunResult run = runToEnd(options);
      if (run.started && run.status == 0) {
        // Read afresh: a channel chosen while this thread waited stays.
        changeSettings(dataDir, [&](Settings& settings) { settings.lastVersion = version; });
      }
      return;
    }
    hookSleep(hooks, kBusyWait);
  }
} catch (...) {
  // Nothing is reported; the next start tries again.
}

}  // namespace

std::vector<std::string> postUpdateArgs() {
  return {"setup", "--apply", "--json", "--only", "services", "--only", "host-runtime"};
}

void postUpdate(App& app) {
  const Config& config = app.config();
  if (!config.bundle || !config.live) return;
  const UpdaterHooks& hooks = updaterHooks(app);
  const std::string version = hooks.version;
  if (loadSettings(config.stateDir).lastVersion == version) return;

  std::error_code ec;
  bool hostSetUp = hooks.launchAgent && fs::is_regular_file(hooks.launchAgent("com.corvane.host"), ec);
  if (!hostSetUp) {
    changeSettings(config.stateDir, [&](Settings& settings) { settings.lastVersion = version; });
    return;
  }
  std::thread(postUpdateThread, hooks, config.cvBin, config.stateDir, version).detach();
}

}  // namespace zelk::updates
