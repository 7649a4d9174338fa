#include "updates/watchdog.h"

#include <unistd.h>

#include <system_error>
#include <thread>

#include "app_handle.h"
#include "config.h"
#include "updates/apply.h"
#include "updates/copy_tree.h"
#include "updates/records.h"
#include "updates/updater_hooks.h"

namespace zelk::updates {
namespace fs = std::filesystem;

HealthVerdict healthVerdict(bool answered, uint64_t firstAnswer, uint64_t elapsed, uint64_t restarts, uint64_t silent) {
  if (restarts >= 3) {
    return {HealthVerdict::Kind::Restore, "Zelk crashed " + std::to_string(restarts) +
                                        " times after the update, so the previous version was restored."};
  }
  if (answered && silent > 44) {
    return {HealthVerdict::Kind::Restore, "Zelk stopped answering after the update, so the previous version was restored."};
  }
  if (answered) {
    if (silent == 0 && elapsed >= firstAnswer + 90) return {HealthVerdict::Kind::Healthy, {}};
    return {};
  }
  if (elapsed >= 120) {
    return {HealthVerdict::Kind::Restore,
            "The new version didn't start within 120 s, so the previous version was restored."};
  }
  return {};
}

HealthVerdict watchHost(const UpdaterHooks& hooks, uint16_t port, std::chrono::milliseconds every) {
  std::optional<uint64_t> startRuns = hooks.hostRuns ? hooks.hostRuns() : std::nullopt;
  auto start = hookNow(hooks);
  bool answered = false;
  uint64_t firstAnswer = 0, lastAnswer = 0;
  for (;;) {
    hookSleep(hooks, every);
    auto since = hookNow(hooks) - start;
    uint64_t elapsed = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(since).count();
    uint64_t silent = 0;
    if (hooks.hostAnswers && hooks.hostAnswers(port)) {
      lastAnswer = elapsed;
      if (!answered) firstAnswer = elapsed;
      answered = true;
    } else if (answered) {
      silent = elapsed - lastAnswer;
    }
    std::optional<uint64_t> runs = hooks.hostRuns ? hooks.hostRuns() : std::nullopt;
    uint64_t restarts = 0;
    if (startRuns) {
      if (runs && *runs >= *startRuns) restarts = *runs - *startRuns;
    } else if (runs) {
      restarts = *runs;
    }
    HealthVerdict verdict = healthVerdict(answered, firstAnswer, elapsed, restarts, silent);
    if (verdict.kind != HealthVerdict::Kind::Wait) return verdict;
  }
}

std::optional<std::string> restoreApp(const fs::path& backup, const fs::path& app) {
  std::error_code ec;
  if (!fs::is_directory(backup, ec)) return "no backup at " + backup.string();
  fs::path failed = app;
  failed.replace_extension("app.failed");
  fs::remove_all(failed, ec);
  fs::rename(app, failed, ec);
  bool movedAside = !ec;
  if (!movedAside) fs::remove_all(app, ec);

  if (auto error = copyTree(backup, app)) {
    // Keep the version that still runs whole: drop the partial copy and move it back.
    if (movedAside) {
      fs::remove_all(app, ec);
      fs::rename(failed, app, ec);
    }
    return "couldn't copy the backup back";
  }
  fs::remove_all(failed, ec);
  return std::nullopt;
}

void watchInstall(App& app, const UpdaterHooks& hooks, uint16_t port, const PendingApply& record) {
  const fs::path dataDir = app.config().stateDir;
  HealthVerdict verdict = watchHost(hooks, port);
  bool healthy = verdict.kind == HealthVerdict::Kind::Healthy;
  // The outcome is final for this install: the record goes first, so that no later start watches
  // it again.
  changeAppUpdate(dataDir, [&](AppUpdateFile& file) {
    file.pending.reset();
    file.events.push_back({healthy ? "applied" : "rollback", record.from, record.to,
                           healthy ? "the host came up healthy" : verdict.message});
  });
  if (healthy) return;
  // A failed restore leaves this version running, its event already queued.
  if (restoreApp(record.backup, record.app)) return;
  if (hooks.restartHost) hooks.restartHost();
  // The app ends whether or not the previous version started.
  if (hooks.relaunch) hooks.relaunch(record.app);
  if (hooks.setQuitting) hooks.setQuitting();
  // The exit belongs to the main loop; this runs on an updater thread.
  app.shell().runOnMain([&app] { app.shell().exit(0); });
}

void healthWatch(App& app) {
  const Config& config = app.config();
  const UpdaterHooks& hooks = updaterHooks(app);
  const std::string running = hooks.version;
  AppUpdateFile file = loadAppUpdate(config.stateDir);
  if (!file.pending) return;
  if (file.pending->to == running) {
    uint16_t port = hooks.daemonPort ? hooks.daemonPort(config) : 7700;
    std::thread([&app, hooks, port, record = *file.pending]() noexcept {
      try {
        watchInstall(app, hooks, port, record);
      } catch (...) {
        // The record stays; nothing is reported.
      }
    }).detach();
    return;
  }
  if (file.pending->from == running) {
    changeAppUpdate(config.stateDir, [&](AppUpdateFile& current) {
      if (current.pending) {
        const PendingApply& record = *current.pending;
        bool queued = false;
        for (const auto& event : current.events) queued |= event.kind == "rollback" && event.to == record.to;
        if (!queued) current.events.push_back({"rollback", running, record.to, "the new version didn't start"});
      }
      current.pending.reset();
    });
  }
}

}  // namespace zelk::updates
