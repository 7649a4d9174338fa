#include "process_memory.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

namespace zelk::testing {
namespace {

namespace fs = std::filesystem;

// The value of a "Name:\tvalue" line of /proc/<pid>/status.
std::optional<std::string> statusField(const fs::path& process, const std::string& name) {
  std::ifstream status(process / "status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(name + ":", 0) == 0) return line.substr(line.find_first_not_of(" \t", name.size() + 1));
  return std::nullopt;
}

}  // namespace

std::optional<long> residentPeakKiB(pid_t pid) {
  auto peak = statusField(fs::path("/proc") / std::to_string(pid), "VmHWM");
  if (!peak) return std::nullopt;
  return std::stol(*peak);  // "12345 kB"
}

std::optional<long> webProcessPeakKiB(pid_t program) {
  std::optional<long> largest;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The kernel keeps 15 bytes of a process name.
    if (statusField(entry.path(), "PPid") != std::to_string(program) ||
        statusField(entry.path(), "Name") != std::string("WebKitWebProcess").substr(0, 15))
      continue;
    if (auto peak = residentPeakKiB(std::stoi(name))) largest = std::max(largest.value_or(0), *peak);
  }
  return largest;
}

}  // namespace zelk::testing
