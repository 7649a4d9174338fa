// Links into macOS itself: its settings panes ("x-apple.systempreferences:<pane>") and its App Store
// ("macappstore://…") have no handler on Linux. Each is mapped to the nearest thing this desktop
// has: a storage pane to a disk-usage tool, else the home folder in the file manager; a network or
// VPN pane to the desktop's network settings when a known settings program is installed; anything
// else to the sentence that tells the user why nothing opens. Pure: programs are looked up through
// the given lookup, so tests decide what is installed.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zelk {

// The full path of an installed program of that name, or none.
using ProgramLookup = std::function<std::optional<std::string>(const std::string& name)>;

// Executable files in the folders of a PATH-style list.
ProgramLookup programsIn(const std::string& searchPath);

struct LinkTarget {
  std::vector<std::string> run;  // a program and its arguments that show it; or
  std::string what;              //   what it shows, for a failure ("the network settings")
  std::string open;              // what the opener opens; or
  std::string refusal;           // why nothing opens
};

inline constexpr const char* kNoSuchSetting = "This link opens a setting of macOS, which Linux doesn't have.";
inline constexpr const char* kNoAppStore =
    "This link opens the Mac App Store, which Linux doesn't have. Get the app from its website instead.";
inline constexpr const char* kNoNetworkSettings =
    "No network settings program was found. Open the network settings from your desktop's menu.";

// What stands in for `url` on Linux; none for a link that is not into macOS (it opens as it is).
std::optional<LinkTarget> linuxTarget(const std::string& url, const std::string& home, const ProgramLookup& find);

}  // namespace zelk
