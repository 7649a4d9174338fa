// CallHistory: the phone and FaceTime calls the machine recorded with a set of people since a
// given time, read from the call-history store (table ZCALLRECORD) through the read-only SQLite
// layer. Handles match by Handles::key; at most `cap` records, newest first.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace messagesd {

struct CallHistory {
  static constexpr int cap = 50;
  // $HOME/Library/Application Support/CallHistoryDB/CallHistory.storedata
  static std::string defaultPath();
  // Records {"handle","date","durationSec","outgoing","answered","service"}; `since` in Unix
  // seconds. Throws "not_available" when the store cannot be opened.
  static std::vector<nlohmann::json> recent(const std::string& path, const std::vector<std::string>& handles,
                                            double since);
};

}  // namespace messagesd
