// ServerConfig is what `serve` runs with: the socket, the database and the attachment folders,
// the day window, the watch poll interval and the send rate.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace messagesd {

// The version reported by `status` and in the start-up line.
inline constexpr const char* helperVersion = "0.4.0";

struct ServerConfig {
  // `maxDays` is held to 1..365; absent roots are {home + "/Library/Messages"}, an absent
  // calls path home + "/Library/Application Support/CallHistoryDB/CallHistory.storedata".
  ServerConfig(std::string socketPath, std::string dbPath, int64_t maxDays, double pollInterval,
               int sendsPerMinute, std::optional<std::vector<std::string>> attachmentRoots = std::nullopt,
               std::optional<std::string> callsPath = std::nullopt);

  std::string socketPath;
  std::string dbPath;
  int maxDays;
  double pollInterval;  // seconds between watch polls
  int sendsPerMinute;
  std::vector<std::string> attachmentRoots;
  std::string callsPath;
};

}  // namespace messagesd
