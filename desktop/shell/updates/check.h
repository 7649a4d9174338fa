// The update check: whether this copy may update itself, then, as a task of its own, the feed of
// the chosen channel (fetched over HTTPS), whether it names a newer release, the download with
// progress, the archive's minisign signature and signed version, the unpacked bundle's check, and
// the verified archive kept as the pending update with the phase `Ready`. Every failure ends in
// `Phase::Failed(text)`; nothing is logged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "updates/https_client.h"
#include "updates/updater_config.h"
#include "updates/updater_state.h"

namespace zelk {
class App;
}

namespace zelk::updates {

// "{root}/{target}/latest.json", or "{root}/beta/{target}/latest.json" on the beta channel.
std::string feedAddress(const std::string& root, const std::string& target, Channel channel);

// The host's usage value as sent in "x-zelk-usage": trimmed, 4 to 300 bytes, beginning "v=1;",
// only ASCII letters, digits and "+-.;=_". None when it does not qualify.
std::optional<std::string> usageToSend(const std::optional<std::string>& usage);

// The download's percent after `received` bytes of a response whose Content-Length is `total`:
// truncated, at most 100; none without a Content-Length or with 0.
std::optional<uint8_t> downloadPercent(uint64_t received, std::optional<uint64_t> total);

// What the feed said: nothing newer, or the update to fetch.
struct CheckOutcome {
  std::optional<UpdateRecord> update;
  std::optional<std::string> error;
};

// The feed client: one feed address, the request headers, the configured key and version.
class Updater {
 public:
  // The address must be https; otherwise `error` is set and every call fails.
  Updater(const UpdaterConfig& config, std::string feedUrl);

  const std::optional<std::string>& error() const { return error_; }
  void addHeader(std::string name, std::string value) { headers_.emplace_back(std::move(name), std::move(value)); }

  // Fetches the feed; an update when it announces a version newer than the running one.
  CheckOutcome check() const;

  // Fetches the archive (progress per chunk: its length and the Content-Length, if given), then
  // checks its minisign signature and that the signature names the announced version.
  std::optional<std::vector<uint8_t>> download(const UpdateRecord& update,
                                               const std::function<void(size_t, std::optional<uint64_t>)>& progress,
                                               std::string* error) const;

 private:
  UpdaterConfig config_;
  std::string feedUrl_;
  Headers headers_;
  std::optional<std::string> error_;
};

// Unpacks a gzip-compressed tar into `folder` with /usr/bin/tar; the path of the first top-level
// entry named "*.app", or none and `error` set.
std::optional<std::filesystem::path> extractApp(const std::vector<uint8_t>& bytes,
                                                const std::filesystem::path& folder, std::string* error);

// The .app bundle three levels above the executable (`Zelk.app/Contents/MacOS/<program>`); none
// when there is no such bundle. Without an argument, the running program's own path.
std::optional<std::filesystem::path> runningApp(const std::optional<std::filesystem::path>& executable);
std::optional<std::filesystem::path> runningApp();

// The values a check task carries.
struct CheckTask {
  std::filesystem::path dataDir;
  Channel channel = Channel::Stable;
  std::optional<std::string> token;
  std::optional<std::string> usage;  // already passed `usageToSend`
};

// What a check needs from around it; the defaults serve the real app.
struct CheckEnvironment {
  UpdaterConfig config = updaterConfig();
  std::function<std::string()> now;  // UTC "2025-01-31T12:00:00Z"; nowIso() when empty
  std::function<std::optional<std::filesystem::path>()> runningApp;  // runningApp() when empty
};

// Steps on the caller's thread: refuses a copy outside an installed bundle or with a fake setup
// stream (with the `notice` event when the user asked), and any check while an update is being
// downloaded, is ready or is installing; else the task's values.
std::optional<CheckTask> prepareCheck(App& app, bool userInitiated, const UpdaterConfig& config);

// The check task itself, run to its end on the calling thread.
void runCheck(App& app, const CheckTask& task, const CheckEnvironment& environment);

// Starts one check; returns at once. The task runs on a thread of its own that nobody waits for.
void spawnCheck(App& app, bool userInitiated);
void spawnCheck(App& app, bool userInitiated, CheckEnvironment environment);

}  // namespace zelk::updates
