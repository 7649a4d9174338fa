// After an update the new version decides whether to keep itself. When app-update.json records an
// install of the running version, a thread probes the host every 5 s and counts the host agent's
// restarts; a host that comes up and stays up keeps the update ("applied" event), one that crashes,
// falls silent or never answers brings the backup back ("rollback" event), restarts the host and
// starts the previous version in place of this one.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace zelk {
class App;
}

namespace zelk::updates {

struct UpdaterHooks;
struct PendingApply;

struct HealthVerdict {
  enum class Kind { Wait, Healthy, Restore };
  Kind kind = Kind::Wait;
  std::string message;  // for Restore
};

// The rules on the watch values, in whole seconds since the watch began.
HealthVerdict healthVerdict(bool answered, uint64_t firstAnswer, uint64_t elapsed, uint64_t restarts, uint64_t silent);

// Probes the host at `port` every `every` (5 s) until the verdict is not Wait.
HealthVerdict watchHost(const UpdaterHooks& hooks, uint16_t port,
                  std::chrono::milliseconds every = std::chrono::seconds(5));

// Puts the backup app back in place of `app`. The app being replaced is moved aside first and
// comes back when the copy fails, so a failed restore never leaves the running version without its
// files. Returns the error text, or none.
std::optional<std::string> restoreApp(const std::filesystem::path& backup, const std::filesystem::path& app);

// The watchdog thread's work for the install `record`: watch, queue the verdict's event with the
// record cleared, and on a rollback restore the backup, restart the host, start the previous
// version and end this one. `hooks` is the thread's own copy.
void watchInstall(App& app, const UpdaterHooks& hooks, uint16_t port, const PendingApply& record);

// Runs once at start-up for a live app running from its bundle without a fake setup stream:
// starts the watchdog thread when an install of the running version is recorded, or queues the
// "didn't start" rollback event when the previous version runs again. Returns at once.
void healthWatch(App& app);

}  // namespace zelk::updates
