// Installing a verified update over the running app: ask the host whether it is busy, copy the
// running app into <data folder>/app-backup for a rollback, record the install in app-update.json,
// put the new app in place, restart the host agent and start the new version in place of this one.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zelk {
class App;
struct Config;
}

namespace zelk::updates {

// The host's answer to `cv status --busy`.
struct Busy {
  enum class State {
    Idle,     // exit 0
    Busy,     // exit 1; text: the first output line trimmed, "busy" when there was no output
    Exit3,    // exit 3
    Unknown,  // anything else; text: the first output line trimmed, or why the tool did not start
  };
  State state = State::Unknown;
  std::string text;
};

// Runs `<tool> status --busy` with the app's own environment and reads how it ended.
Busy busyNow(const std::string& tool);

// The folder of the installed app whose payload folder is Config.bundle
// (<app>/Contents/Resources/app gives <app>); none when the app does not run from its bundle.
std::optional<std::filesystem::path> installedApp(const Config& config);

// Replaces the app at `app` with the one in `archive` (a gzip-compressed tar holding one *.app
// folder). The new app is unpacked beside the old one and swapped in by rename, so a failure at any
// step leaves the old app in place. Returns the error text, or none.
std::optional<std::string> installApp(const std::vector<uint8_t>& archive, const std::filesystem::path& app);

// The file name of the program that a process runs, read from its /proc/<pid>/exe link. Once the
// file is gone (an install or a rollback removes the running app's files) the link reads
// "<path> (deleted)"; the name is still the program's own. None when the link cannot be read, with
// the system's text in `error`.
std::optional<std::string> programFileName(const std::filesystem::path& procExe, std::string* error = nullptr);

// Starts <app>/Contents/MacOS/<this program's file name> with "--background" once the process
// `waitFor` has ended (so that the new instance never meets the old one). An error text when the
// program is missing or cannot be started.
std::optional<std::string> relaunchApp(const std::filesystem::path& app, pid_t waitFor);

// Installs the pending update, if any. `fromMenu` and `fromHost` tell who asked; with neither set a
// busy host makes it return at once. On success the host agent is restarted (unless the menu asked
// and the host answered exit 3), QUITTING is set and the app ends, its new version starting in its
// place. A failed backup or install queues a "failed" event for the host and sets Phase::Failed.
void applyUpdate(App& app, bool fromMenu, bool fromHost);

}  // namespace zelk::updates
