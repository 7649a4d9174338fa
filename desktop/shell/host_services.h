// The fixed names by which zelk-desktop reaches the host service: its launch agent, the files of
// its data folder and its HTTP endpoints. The host itself lies outside this program; these are the
// names both sides rely on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace zelk::host {

// The host's per-user launch agent; its file is <home>/Library/LaunchAgents/<label>.plist.
inline constexpr const char* kAgentLabel = "com.corvane.host";
inline constexpr const char* kLaunchAgentsFolder = "Library/LaunchAgents";
// A launch agent of an installed app points into an app bundle's payload folder.
inline constexpr const char* kBundledAgentMarker = "/Contents/Resources/app/";

// The data folder (default <home>/Library/Application Support/Corvane) and what lies in it.
inline constexpr const char* kDefaultDataFolder = "Library/Application Support/Corvane";
inline constexpr const char* kInstanceEnv = "instance.env";   // key=value lines
inline constexpr const char* kPortKey = "CV_DAEMON_PORT";     // the HTTP port in instance.env
inline constexpr uint16_t kDefaultPort = 7700;
inline constexpr const char* kLogsFolder = "logs";
inline constexpr const char* kGatewaySocket = "run/gateway.sock";  // POST /local/tray

// The app's payload folder inside its bundle, the marker file that proves it, and the tool in it.
inline constexpr const char* kPayloadFolder = "Contents/Resources/app";
inline constexpr const char* kPayloadMarker = "bundle.json";
inline constexpr const char* kBundledTool = "bin/cv";

// The launch-agent file of `label` under `home` (relative when `home` is empty).
inline std::filesystem::path launchAgentUnder(const std::filesystem::path& home, const std::string& label) {
  return home / kLaunchAgentsFolder / (label + ".plist");
}

// The service-control target of the agent `label` in the user domain of `uid`.
inline std::string serviceTarget(const std::string& uid, const std::string& label) {
  return "gui/" + uid + "/" + label;
}

}  // namespace zelk::host
