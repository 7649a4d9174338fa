// Fixtures for the updater's tests: fresh temp folders, small recording programs, fake app
// bundles, and a listing of a folder tree (types, modes, link targets, contents) to compare copies.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zelk::testing {

// A fresh folder under /tmp, removed with everything in it at the end.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

void writeFile(const std::filesystem::path& path, const std::string& text);
std::string readFile(const std::filesystem::path& path);  // empty when missing

// Writes an executable /bin/sh script with `body` after the "#!/bin/sh" line.
void writeProgram(const std::filesystem::path& path, const std::string& body);

// A program that appends its arguments (one line, separated by spaces) to `record`, prints `out`
// and exits with `status`.
void writeRecordingProgram(const std::filesystem::path& path, const std::filesystem::path& record,
                           int status, const std::string& out = {});

// A fake installed app at `app`: Contents/Resources/app/bundle.json, a version file, an
// executable, a read-only file, a relative link and a link to a folder. Returns the payload folder.
std::filesystem::path makeApp(const std::filesystem::path& app, const std::string& version);

// One line per entry below `root`, sorted: "<relative path> <type> <mode in octal> <link target or
// file contents>".
std::vector<std::string> listTree(const std::filesystem::path& root);

// A gzip-compressed tar of `folder`'s entry `name` (run through /usr/bin/tar).
std::vector<uint8_t> tarOf(const std::filesystem::path& folder, const std::string& name);
std::vector<uint8_t> bytesOf(const std::string& text);

}  // namespace zelk::testing
