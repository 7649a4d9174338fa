#include "update_fixtures.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "platform/process.h"
#include "scratch_folder.h"

namespace zelk::testing {
namespace fs = std::filesystem;

namespace {

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace

fs::path makeApp(const fs::path& app, const std::string& version) {
  fs::path payload = app / "Contents" / "Resources" / "app";
  writeFile(payload / "bundle.json", "{}\n");
  writeFile(payload / "version", version);
  writeFile(app / "Contents" / "MacOS" / "zelk-desktop", "#!/bin/sh\necho " + version + "\n");
  fs::permissions(app / "Contents" / "MacOS" / "zelk-desktop", fs::perms::owner_all | fs::perms::group_read |
                                                                   fs::perms::group_exec | fs::perms::others_read |
                                                                   fs::perms::others_exec);
  writeFile(payload / "locked.txt", "read only");
  fs::permissions(payload / "locked.txt", fs::perms::owner_read | fs::perms::group_read);
  fs::create_symlink("version", payload / "current");
  fs::create_symlink("Resources/app", app / "Contents" / "payload");
  fs::create_directories(app / "Contents" / "Frameworks");
  fs::permissions(app / "Contents" / "Frameworks", fs::perms::owner_read | fs::perms::owner_exec);
  return payload;
}

std::vector<std::string> listTree(const fs::path& root) {
  std::vector<std::string> lines;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat info {};
    ::lstat(it->path().c_str(), &info);
    char mode[16];
    std::snprintf(mode, sizeof mode, "%04o", info.st_mode & 07777);
    std::string line = it->path().lexically_relative(root).string() + " ";
    if (it->is_symlink()) line += std::string("link ") + mode + " " + fs::read_symlink(it->path()).string();
    else if (it->is_directory()) line += std::string("dir ") + mode;
    else if (it->is_regular_file()) line += std::string("file ") + mode + " " + readFile(it->path());
    else line += std::string("other ") + mode;
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::vector<uint8_t> tarOf(const fs::path& folder, const std::string& name) {
  fs::path archive = folder / (name + ".tar.gz");
  RunResult run = runToEnd({{"/usr/bin/tar", "-czf", archive.string(), "-C", folder.string(), name},
                            std::nullopt, Stream::Null, Stream::Null, Stream::Pipe});
  if (!run.started || run.status != 0) throw std::runtime_error("tar failed: " + run.err);
  std::string bytes = readFile(archive);
  fs::remove(archive);
  return bytesOf(bytes);
}

std::vector<uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

void EndingLog::install(zelk::updates::UpdaterHooks& hooks,
                        std::function<std::optional<std::string>()> relaunchError) {
  hooks.restartHost = [this] { note("restart host"); };
  hooks.relaunch = [this, relaunchError](const std::filesystem::path& at) -> std::optional<std::string> {
    note("relaunch " + at.string());
    return relaunchError ? relaunchError() : std::nullopt;
  };
  hooks.setQuitting = [this] { note("quitting"); };
}

std::vector<std::string> EndingLog::taken() const {
  std::lock_guard<std::mutex> guard(lock_);
  return notes_;
}

void EndingLog::clear() {
  std::lock_guard<std::mutex> guard(lock_);
  notes_.clear();
}

void EndingLog::note(const std::string& what) {
  std::lock_guard<std::mutex> guard(lock_);
  notes_.push_back(what);
}

}  // namespace zelk::testing
