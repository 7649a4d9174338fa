#include "platform/system_links.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <sstream>

namespace zelk {
namespace {

constexpr std::string_view kSettingsScheme = "x-apple.systempreferences:";
constexpr std::string_view kAppStoreScheme = "macappstore:";

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The first installed program of `choices` with its arguments; none when none is installed.
std::optional<std::vector<std::string>> firstInstalled(const std::vector<std::vector<std::string>>& choices,
                                                       const ProgramLookup& find) {
  for (const auto& choice : choices) {
    if (auto program = find(choice.front())) {
      std::vector<std::string> argv = choice;
      argv.front() = *program;
      return argv;
    }
  }
  return std::nullopt;
}

}  // namespace

ProgramLookup programsIn(const std::string& searchPath) {
  return [searchPath](const std::string& name) -> std::optional<std::string> {
    std::stringstream folders(searchPath);
    std::string folder;
    while (std::getline(folders, folder, ':')) {
      if (folder.empty()) continue;
      const std::string candidate = folder + "/" + name;
      struct stat info {};
      if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    return std::nullopt;
  };
}

std::optional<LinkTarget> linuxTarget(const std::string& url, const std::string& home, const ProgramLookup& find) {
  if (url.starts_with(kAppStoreScheme)) return LinkTarget{{}, {}, {}, kNoAppStore};
  if (!url.starts_with(kSettingsScheme)) return std::nullopt;
  const std::string pane = lower(url.substr(kSettingsScheme.size()));

  if (pane.find("storage") != std::string::npos) {
    // What takes the space, as the Storage pane shows it; else the files themselves.
    const std::string folder = home.empty() ? "/" : home;
    if (auto tool = firstInstalled({{"baobab"}, {"filelight"}, {"qdirstat", folder}}, find))
      return LinkTarget{*tool, "the disk usage", {}, {}};
    return LinkTarget{{}, {}, folder, {}};
  }
  if (pane.find("network") != std::string::npos || pane.find("vpn") != std::string::npos) {
    if (auto settings = firstInstalled({{"gnome-control-center", "network"},
                                        {"systemsettings", "kcm_networkmanagement"},
                                        {"systemsettings5", "kcm_networkmanagement"},
                                        {"nm-connection-editor"}},
                                       find))
      return LinkTarget{*settings, "the network settings", {}, {}};
    return LinkTarget{{}, {}, {}, kNoNetworkSettings};
  }
  return LinkTarget{{}, {}, {}, kNoSuchSetting};
}

}  // namespace zelk
