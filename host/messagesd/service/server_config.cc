/*
 * Builds the configuration that `serve` runs with. It holds the day window to 1..365 and fills in
 * an absent attachment root list or calls path from the user's home folder.
 */
#include "service/server_config.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace messagesd {
namespace {

// Takes HOME when it is set and non-empty, else the home folder in the real user's password entry.
std::string homeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

}  // namespace

ServerConfig::ServerConfig(std::string socketPath, std::string dbPath, int64_t maxDays, double pollInterval,
                           int sendsPerMinute, std::optional<std::vector<std::string>> attachmentRoots,
                           std::optional<std::string> callsPath)
    : socketPath(std::move(socketPath)),
      dbPath(std::move(dbPath)),
      maxDays(static_cast<int>(std::clamp<int64_t>(maxDays, 1, 365))),
      pollInterval(pollInterval),
      sendsPerMinute(sendsPerMinute) {
  this->attachmentRoots = attachmentRoots ? std::move(*attachmentRoots)
                                          : std::vector<std::string>{homeFolder() + "/Library/Messages"};
  this->callsPath = callsPath ? std::move(*callsPath)
                              : homeFolder() + "/Library/Application Support/CallHistoryDB/CallHistory.storedata";
}

}  // namespace messagesd
