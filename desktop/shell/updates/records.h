// The updater's lasting records, small JSON files in the data folder: `updates.json` (`Settings`)
// and `app-update.json` (`AppUpdateFile`: the install in progress and the events still owed to the
// host); read from app bundles: `bundle.json` (the download token) and `release.json`; and the
// host's answer to the tray report (`TrayReply`).
//
// Reading never fails: a missing, unreadable, non-UTF-8 or malformed file, a key given twice, a
// required key missing or a value of the wrong type gives the record's defaults. Records are read
// from an object (keys in any order, unknown keys skipped) or from an array listing the values in
// key order. Writing never reports: files are pretty-printed with two spaces and a final newline;
// `app-update.json` goes to `app-update.json.tmp` first and is then renamed over the old file.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "updates/updater_state.h"

namespace zelk::updates {

struct Settings {
  Channel channel = Channel::Stable;
  std::optional<std::string> lastVersion;  // the version whose post-update host setup succeeded

  bool operator==(const Settings&) const = default;
};

struct PendingApply {
  std::string from;    // the version running before the install
  std::string to;      // the version being installed
  std::string backup;  // <data folder>/app-backup/Zelk-{from}.app
  std::string app;     // the app bundle the install replaces
  std::string at;      // time of the record

  bool operator==(const PendingApply&) const = default;
};

struct TrayEvent {
  std::string kind;  // "failed", "applied" or "rollback"
  std::string from;
  std::string to;
  std::string detail;

  // Two events are the same event when all four texts are equal.
  bool operator==(const TrayEvent&) const = default;
};

struct AppUpdateFile {
  std::optional<PendingApply> pending;
  std::vector<TrayEvent> events;  // oldest first

  bool operator==(const AppUpdateFile&) const = default;
};

struct TrayReply {
  bool checkNow = false;
  std::optional<std::string> apply;
  std::optional<Channel> channel;
  std::optional<std::string> mode;
  std::vector<std::string> waitingOn;
  std::optional<std::string> usage;
};

inline constexpr const char* kSettingsFile = "updates.json";
inline constexpr const char* kAppUpdateFile = "app-update.json";

Settings loadSettings(const std::filesystem::path& dataDir);
void saveSettings(const std::filesystem::path& dataDir, const Settings& settings);
AppUpdateFile loadAppUpdate(const std::filesystem::path& dataDir);
void saveAppUpdate(const std::filesystem::path& dataDir, const AppUpdateFile& file);

// Load, change, save under one process-wide lock per file, so that writers on different threads
// never lose each other's changes.
void changeSettings(const std::filesystem::path& dataDir, const std::function<void(Settings&)>& change);
void changeAppUpdate(const std::filesystem::path& dataDir,
                     const std::function<void(AppUpdateFile&)>& change);

// The JSON texts as written to disk (pretty, final newline).
std::string settingsText(const Settings& settings);
std::string appUpdateText(const AppUpdateFile& file);

// `<app>/Contents/Resources/app/release.json` as any JSON value; none on any failure.
std::optional<nlohmann::json> releaseOf(const std::filesystem::path& app);

// The "downloadToken" string of a `bundle.json` file; none on any failure.
std::optional<std::string> downloadToken(const std::filesystem::path& bundleJson);

// Reads the host's reply from its parsed body; none when it is not a valid `TrayReply`.
std::optional<TrayReply> readTrayReply(const nlohmann::json& body);

// Parses one JSON value with only white space around it; none on a syntax error, text that is
// not UTF-8, or (when `rejectDuplicateKeys`) an object that names a key twice.
std::optional<nlohmann::json> parseJson(const std::string& text, bool rejectDuplicateKeys,
                                        std::string* error = nullptr);

}  // namespace zelk::updates
