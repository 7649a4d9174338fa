#include "gtk/tray_folder.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace zelk {
namespace {

constexpr std::string_view kPrefix = "zelk-tray-";
constexpr size_t kUniqueChars = 6;  // the XXXXXX that mkdtemp fills with letters and digits

// The pid in a name of makeTrayFolder's form; none for any other name.
std::optional<pid_t> pidOf(std::string_view name) {
  if (name.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  name.remove_prefix(kPrefix.size());
  const size_t dash = name.find('-');
  if (dash == std::string_view::npos || dash == 0 || name[0] == '0') return std::nullopt;
  const std::string_view digits = name.substr(0, dash), unique = name.substr(dash + 1);
  if (unique.size() != kUniqueChars) return std::nullopt;
  for (char c : unique)
    if (!std::isalnum(static_cast<unsigned char>(c))) return std::nullopt;
  pid_t pid = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (error != std::errc() || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
  return pid;
}

// A process that may be signalled lives and is ours (or we may act for every user); EPERM names a
// process of another user, which took the pid after ours ended.
bool liveProcessOfThisUser(pid_t pid) { return ::kill(pid, 0) == 0; }

}  // namespace

std::filesystem::path trayFolderParent() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  return runtime != nullptr && *runtime != '\0' ? runtime : "/tmp";
}

std::optional<std::filesystem::path> makeTrayFolder(const std::filesystem::path& parent) {
  std::string pattern = (parent / (std::string(kPrefix) + std::to_string(::getpid()) + "-")).string();
  pattern.append(kUniqueChars, 'X');
  if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
  return std::filesystem::path(pattern);
}

void removeStaleTrayFolders(const std::filesystem::path& parent) {
  std::vector<std::filesystem::path> stale;
  std::error_code error;
  for (std::filesystem::directory_iterator it(parent, error), end; !error && it != end; it.increment(error)) {
    const std::filesystem::path& path = it->path();
    const auto pid = pidOf(path.filename().string());
    if (!pid) continue;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) continue;
    if (!liveProcessOfThisUser(*pid)) stale.push_back(path);
  }
  for (const auto& path : stale) std::filesystem::remove_all(path, error);
}

}  // namespace zelk
