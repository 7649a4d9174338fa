// The host as the health probe sees it (host/host.h makes it; the status loop and the pages show
// it), and its JSON form for the `status` event and the daemon_status command.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace zelk {

struct DaemonStatus {
  bool running = false;
  std::string detail;

  bool operator==(const DaemonStatus&) const = default;
};

// {"running": …, "detail": …}, keys in that order.
inline void to_json(nlohmann::ordered_json& out, const DaemonStatus& status) {
  out = nlohmann::ordered_json{{"running", status.running}, {"detail", status.detail}};
}
inline void to_json(nlohmann::json& out, const DaemonStatus& status) {
  out = nlohmann::json{{"running", status.running}, {"detail", status.detail}};
}

}  // namespace zelk
