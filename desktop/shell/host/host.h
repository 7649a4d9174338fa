// Reaching the host service and the system: the PATH of host-tool runs, the time and user id as
// the system tools print them, the launch-agent file, the health probe, and the host-control
// actions behind "Restart Zelk", the uninstall plan, "Open logs" and links the pages open.
// Free functions without state; the blocking ones hold the calling thread for at most the probe's
// time-outs or the service manager's run.
//
// host/ holds what reaches the host service: host control (this file) and pairing codes
// (pairing.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "daemon_status.h"
#include "platform/opener.h"
#include "platform/service_control.h"
#include "platform/system_links.h"

namespace zelk {

// A user-facing outcome: a success text or an error text.
struct HostOutcome {
  bool ok = true;
  std::string text;
};

// "{HOME}/.local/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin:{PATH}", both
// read at each call (unset or not UTF-8: empty). The fixed folders win over the inherited PATH.
std::string guiPath();

// The UTC time from "/bin/date -u +%Y-%m-%dT%H:%M:%SZ", trimmed; empty when it cannot start.
std::string nowIso();

// The user id from "/usr/bin/id -u", trimmed; "501" when it cannot start.
std::string uid();

// {HOME}/Library/LaunchAgents/{label}.plist, HOME read at each call (unset: a relative path).
std::filesystem::path launchAgent(const std::string& label);

// One HTTP/1.0 GET /health on 127.0.0.1:port: 500 ms to connect, `readTimeout` for the one read
// of at most 64 bytes. Any answer beginning "HTTP/" means running. Never fails, never retries.
DaemonStatus probeDaemon(uint16_t port, std::chrono::milliseconds readTimeout = std::chrono::milliseconds(1500));

// The one sentence a failed restart gives the user.
inline constexpr const char* kRestartFailed = "Couldn't restart Zelk. Quit Zelk from the menu bar and open it again.";

// Restarts the host's agent (in a live copy only) and waits for it, at most the service control's
// restart limit; every failure, a restart given up at the limit too, is logged on stderr and given
// to the user as one sentence, kRestartFailed.
HostOutcome restartZelk(const Config& config);
HostOutcome restartZelk(const Config& config, const ServiceControl& services);

// What uninstalling does, as five texts to show; nothing is removed.
std::vector<std::string> uninstallPlan(const Config& config);

// Opens the host's log folder, made first when the host has not written a log yet; an error text
// when it cannot be made or opened.
std::optional<std::string> openLogs(const Config& config);
std::optional<std::string> openLogs(const Config& config, const Opener& opener);

// Opens an https://, macappstore:// or x-apple.systempreferences: link; refuses any other. A link
// into macOS opens what stands in for it on Linux (system_links.h), programs looked up in `find`
// (the app's PATH by default), or fails with the reason.
std::optional<std::string> openUrl(const std::string& url);
std::optional<std::string> openUrl(const std::string& url, const Opener& opener);
std::optional<std::string> openUrl(const std::string& url, const Opener& opener, const ProgramLookup& find);

}  // namespace zelk
