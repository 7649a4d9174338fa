#include "updates/apply.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include "app_handle.h"
#include "config.h"
#include "platform/process.h"
#include "platform/utf8_text.h"
#include "updates/check.h"
#include "updates/copy_tree.h"
#include "updates/records.h"
#include "updates/updater_hooks.h"
#include "updates/updater_state.h"

namespace zelk::updates {
namespace fs = std::filesystem;

namespace {

// Removes a folder it made on every way out.
struct RemovedOnExit {
  fs::path path;
  ~RemovedOnExit() {
    if (path.empty()) return;
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

}  // namespace

Busy busyNow(const std::string& tool) {
  RunResult run = runToEnd({{tool, "status", "--busy"}, std::nullopt, Stream::Null, Stream::Pipe, Stream::Pipe});
  if (!run.started) return {Busy::State::Unknown, run.error};
  std::string out = lossyUtf8(run.out);
  std::string line(trimWhitespace(out.substr(0, out.find('\n'))));
  switch (run.status) {
    case 0:
      return {Busy::State::Idle, {}};
    case 1:
      return {Busy::State::Busy, out.empty() ? "busy" : line};
    case 3:
      return {Busy::State::Exit3, {}};
    default:
      return {Busy::State::Unknown, line};
  }
}

std::optional<fs::path> installedApp(const Config& config) {
  if (!config.bundle) return std::nullopt;
  fs::path payload = config.bundle->lexically_normal();
  if (!payload.has_filename()) payload = payload.parent_path();
  fs::path resources = payload.parent_path();
  fs::path contents = resources.parent_path();
  if (payload.filename() != "app" || resources.filename() != "Resources" || contents.filename() != "Contents") {
    return std::nullopt;
  }
  fs::path app = contents.parent_path();
  if (app.empty() || !app.has_filename()) return std::nullopt;
  return app;
}

std::optional<std::string> installApp(const std::vector<uint8_t>& archive, const fs::path& app) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(app, ec))) return "no app at " + app.string();

  // Unpacked beside the app, on the same file system, so that the swap is two renames.
  std::string pattern = (app.parent_path() / ".zelk-update-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return systemErrorText(errno);
  RemovedOnExit scratch{pattern};

  std::string error;
  std::optional<fs::path> fresh = extractApp(archive, scratch.path / "new", &error);
  if (!fresh) return error;
  if (!fs::is_directory(fs::symlink_status(*fresh, ec))) return "the update has no .app";

  fs::path previous = scratch.path / "previous";
  fs::rename(app, previous, ec);
  if (ec) return "couldn't move " + app.string() + " aside: " + systemErrorText(ec.value());
  fs::rename(*fresh, app, ec);
  if (ec) {
    std::string failure = "couldn't put the new app in place: " + systemErrorText(ec.value());
    std::error_code back;
    fs::rename(previous, app, back);
    return failure;
  }
  return std::nullopt;  // the scratch folder takes the old app with it
}

std::optional<std::string> programFileName(const fs::path& procExe, std::string* error) {
  std::error_code ec;
  fs::path target = fs::read_symlink(procExe, ec);
  if (ec) {
    if (error) *error = systemErrorText(ec.value());
    return std::nullopt;
  }
  std::string name = target.filename().string();
  constexpr std::string_view kGone = " (deleted)";
  if (name.size() > kGone.size() && name.ends_with(kGone)) name.resize(name.size() - kGone.size());
  return name;
}

std::optional<std::string> relaunchApp(const fs::path& app, pid_t waitFor) {
  std::string error;
  std::optional<std::string> self = programFileName("/proc/self/exe", &error);
  if (!self) return error;
  fs::path program = app / "Contents" / "MacOS" / *self;
  if (::access(program.c_str(), X_OK) != 0) return program.string() + ": " + systemErrorText(errno);
  // Waits (at most about 30 s) for the old process to be gone, so that the new one does not find
  // it still running and hand itself over to it.
  static const char* script =
      "i=0; while kill -0 \"$1\" 2>/dev/null && [ $i -lt 150 ]; do sleep 0.2; i=$((i+1)); done; "
      "exec \"$0\" --background";
  return startDetached({"/bin/sh", "-c", script, program.string(), std::to_string(waitFor)});
}

void applyUpdate(App& app, bool fromMenu, bool fromHost) {
  const Config& config = app.config();
  const UpdaterHooks& hooks = updaterHooks(app);
  Busy busy = busyNow(config.cvBin);
  if (!fromMenu && !fromHost && (busy.state == Busy::State::Busy || busy.state == Busy::State::Unknown)) return;

  std::optional<Pending> pending = app.updaterState().takePending();
  if (!pending) return;
  setPhase(app, Phase::installing());
  const std::string from = hooks.version;
  const std::string to = pending->update.version;
  const fs::path& dataDir = config.stateDir;

  auto fail = [&](const std::string& detail, const std::string& message, bool clearRecord) {
    changeAppUpdate(dataDir, [&](AppUpdateFile& file) {
      if (clearRecord) file.pending.reset();
      file.events.push_back({"failed", from, to, detail});
    });
    setPhase(app, Phase::failed(message));
  };

  // Without the running app's folder there is nothing to back up or to install over: the
  // install fails as a failed install does, its record gone.
  std::optional<fs::path> running = installedApp(config);
  if (!running) {
    std::string error = "Zelk isn't running from its app folder";
    fail("install failed: " + error, error, true);
    return;
  }

  fs::path backupDir = dataDir / "app-backup";
  fs::path backup = backupDir / ("Zelk-" + from + ".app");
  std::error_code ec;
  fs::remove_all(backupDir, ec);
  fs::create_directories(backupDir, ec);
  std::optional<std::string> backupError;
  if (ec) backupError = systemErrorText(ec.value());
  else if (copyTree(*running, backup)) backupError = "couldn't copy Zelk.app for the rollback";
  if (backupError) {
    fail(*backupError, *backupError, false);
    return;
  }

  std::string at = hooks.nowIso ? hooks.nowIso() : std::string();
  changeAppUpdate(dataDir, [&](AppUpdateFile& file) {
    file.pending = PendingApply{from, to, backup.string(), running->string(), at};
  });

  if (auto error = installApp(pending->bytes, *running)) {
    fail("install failed: " + *error, *error, true);
    return;
  }

  if (!(busy.state == Busy::State::Exit3 && !fromHost) && hooks.restartHost) hooks.restartHost();

  auto relaunchError = hooks.relaunch ? hooks.relaunch(*running) : std::nullopt;
  if (relaunchError) {
    // Ending now would leave no Zelk running; this one stays until the user restarts it, and the
    // new version's watchdog still runs at that start.
    setPhase(app, Phase::failed("couldn't start the new version: " + *relaunchError));
    return;
  }
  if (hooks.setQuitting) hooks.setQuitting();
  // The exit belongs to the main loop; this runs on an updater thread.
  app.shell().runOnMain([&app] { app.shell().exit(0); });
}

}  // namespace zelk::updates
