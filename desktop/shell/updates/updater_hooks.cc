#include "updates/updater_hooks.h"

#include <unistd.h>

#include <thread>

#include "app_handle.h"
#include "config.h"
#include "host/host.h"
#include "menu_hooks.h"
#include "platform/service_control.h"
#include "updates/apply.h"
#include "updates/check.h"
#include "updates/updater_config.h"

namespace zelk::updates {

namespace {
constexpr const char* kHostLabel = "com.corvane.host";
}

UpdaterHooks realUpdaterHooks() {
  UpdaterHooks hooks;
  hooks.version = updaterConfig().version;
  hooks.nowIso = [] { return zelk::nowIso(); };
  hooks.launchAgent = [](const std::string& label) { return zelk::launchAgent(label); };
  hooks.guiPath = [] { return zelk::guiPath(); };
  hooks.daemonPort = [](const Config& config) { return Config::daemonPort(config); };
  hooks.hostAnswers = [](uint16_t port) { return probeDaemon(port).running; };
  hooks.restartHost = [] { ServiceControl().restart("gui/" + uid() + "/" + kHostLabel); };
  hooks.hostRuns = []() -> std::optional<uint64_t> {
    if (auto runs = ServiceControl().runCount(kHostLabel)) return *runs;
    return std::nullopt;
  };
  hooks.relaunch = [](const std::filesystem::path& app) { return relaunchApp(app, ::getpid()); };
  hooks.setQuitting = [] { QUITTING.store(true); };
  hooks.spawnCheck = [](App& app) { spawnCheck(app, false); };
  hooks.setBetaMark = [](App& app, bool beta) {
    app.shell().runOnMain([&app, beta] {
      if (Tray* tray = findTray(app)) tray->setChecked("upd-beta", beta);
    });
  };
  return hooks;
}

const UpdaterHooks& updaterHooks(App& app) {
  static const UpdaterHooks real = realUpdaterHooks();
  const UpdaterHooks* hooks = app.updaterHooks();
  return hooks != nullptr ? *hooks : real;
}

std::chrono::steady_clock::time_point hookNow(const UpdaterHooks& hooks) {
  return hooks.clock ? hooks.clock() : std::chrono::steady_clock::now();
}

void hookSleep(const UpdaterHooks& hooks, std::chrono::milliseconds duration) {
  if (hooks.sleep) hooks.sleep(duration);
  else std::this_thread::sleep_for(duration);
}

}  // namespace zelk::updates
