// What the apply, post-update, watchdog and tray-report steps ask of the rest of the app and of the
// system, as replaceable functions. Without a set of its own the app uses `realUpdaterHooks()`;
// tests set fakes as the app's part (`app.setUpdaterHooks(std::make_shared<updates::UpdaterHooks>())`),
// and a member they leave unset falls back as its comment says (never to the real system).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace zelk {
class App;
struct Config;
}

namespace zelk::updates {

struct UpdaterHooks {
  // The running app's version text.
  std::string version;

  // The UTC time in the form 2025-01-31T12:00:00Z. Unset: the empty text.
  std::function<std::string()> nowIso;
  // The launch-agent file of a label. Unset: no file, so the host counts as not set up.
  std::function<std::filesystem::path(const std::string& label)> launchAgent;
  // PATH for host-tool runs. Unset: the inherited PATH.
  std::function<std::string()> guiPath;
  // The host's HTTP port. Unset: 7700.
  std::function<uint16_t(const Config& config)> daemonPort;
  // Whether the host's health endpoint at a port answers. Unset: never.
  std::function<bool(uint16_t port)> hostAnswers;
  // Restarts the host agent and waits for it; the result is not looked at. Unset: nothing.
  std::function<void()> restartHost;
  // How many runs the host agent has had, none when it cannot be read. Unset: none.
  std::function<std::optional<uint64_t>()> hostRuns;
  // Starts the app installed at `app` anew, in the background, once this process has ended; an
  // error text when it cannot be started. Unset: nothing, and no error.
  std::function<std::optional<std::string>(const std::filesystem::path& app)> relaunch;
  // Sets QUITTING (config.h) just before the updater ends the app. Unset: nothing.
  std::function<void()> setQuitting;
  // Starts an update check that the user did not ask for. Unset: nothing.
  std::function<void(App&)> spawnCheck;
  // Sets the check mark of the menu's "Beta updates" entry. Unset: nothing.
  std::function<void(App& app, bool beta)> setBetaMark;

  // Time, for the waits of the background threads. Unset: the real clock and sleep.
  std::function<std::chrono::steady_clock::time_point()> clock;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// The real ones: the host helpers (host.h), the service control of the host agent, the relaunch
// of apply.h, QUITTING, the update check and the menu's tray.
UpdaterHooks realUpdaterHooks();

// The hooks set on `app`, or the real ones.
const UpdaterHooks& updaterHooks(App& app);

// Helpers that apply the fallbacks above.
std::chrono::steady_clock::time_point hookNow(const UpdaterHooks& hooks);
void hookSleep(const UpdaterHooks& hooks, std::chrono::milliseconds duration);

}  // namespace zelk::updates
