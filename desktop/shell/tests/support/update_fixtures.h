// Fixtures for the updater's tests: fake app bundles, their archives, and a listing of a folder
// tree (types, modes, link targets, contents) to compare copies.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "updates/updater_hooks.h"

namespace zelk::testing {

// A fake installed app at `app`: Contents/Resources/app/bundle.json, a version file, an
// executable, a read-only file, a relative link and a link to a folder. Returns the payload folder.
std::filesystem::path makeApp(const std::filesystem::path& app, const std::string& version);

// One line per entry below `root`, sorted: "<relative path> <type> <mode in octal> <link target or
// file contents>".
std::vector<std::string> listTree(const std::filesystem::path& root);

// A gzip-compressed tar of `folder`'s entry `name` (run through /usr/bin/tar).
std::vector<uint8_t> tarOf(const std::filesystem::path& folder, const std::string& name);
std::vector<uint8_t> bytesOf(const std::string& text);

// What the updater's closing hooks were asked, in order: "restart host", "relaunch <app>",
// "quitting". Safe from any thread.
class EndingLog {
 public:
  // Points the three hooks at this log; a relaunch answers what `relaunchError` gives (none when
  // it is empty).
  void install(zelk::updates::UpdaterHooks& hooks,
               std::function<std::optional<std::string>()> relaunchError = {});
  std::vector<std::string> taken() const;
  void clear();

 private:
  void note(const std::string& what);
  mutable std::mutex lock_;
  std::vector<std::string> notes_;
};

}  // namespace zelk::testing
