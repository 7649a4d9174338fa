/*
 * Reads the calls recorded with a given set of people from the call-history SQLite store and turns
 * each into a JSON record. The handles are first reduced to their Handles::key form. One query
 * fetches up to 2000 rows, newest first, from a cutoff moved from Unix seconds to the store's
 * epoch. Its callback keeps only rows whose address key is in that set and stops adding once `cap`
 * records are held.
 */
#include "store/call_history.h"

#include <cmath>
#include <cstdlib>
#include <memory>
#include <unordered_set>

#include "base/helper_error.h"
#include "store/apple_time.h"
#include "store/handles.h"
#include "store/sqlite_db.h"

namespace messagesd {
namespace {

// Nearest whole second, halves away from zero; nonsense values read 0.
int64_t roundSeconds(double v) {
  // NaN, infinities and magnitudes near the int64 limit (about 9.22e18) are turned away before
  // llround could go out of range.
  if (!std::isfinite(v) || std::fabs(v) > 9e18) return 0;
  return static_cast<int64_t>(std::llround(v));
}

}  // namespace

std::string CallHistory::defaultPath() {
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/Library/Application Support/CallHistoryDB/CallHistory.storedata";
}

std::vector<nlohmann::json> CallHistory::recent(const std::string& path, const std::vector<std::string>& handles,
                                                double since) {
  std::unordered_set<std::string> keys;
  for (const auto& h : handles) {
    std::string k = Handles::key(h);
    if (!k.empty()) keys.insert(std::move(k));
  }
  std::vector<nlohmann::json> records;
  // With no usable key nothing could match, so the store is never opened.
  if (keys.empty()) return records;
  std::unique_ptr<SQLiteDB> db;
  try {
    db = std::make_unique<SQLiteDB>(path);
  } catch (const HelperError&) {
    throw HelperError("not_available", "the Mac's call history can't be read");
  }
  db->query(
      "SELECT ZADDRESS, ZDATE, ZDURATION, ZORIGINATED, ZANSWERED, ZSERVICE_PROVIDER FROM ZCALLRECORD\n"
      "WHERE ZDATE >= ? ORDER BY ZDATE DESC LIMIT 2000",
      {since - AppleTime::epoch}, [&](const Row& r) {
        // The query can yield up to 2000 rows; once `cap` records are held, later rows are
        // ignored, so the result never exceeds cap.
        if (records.size() >= static_cast<size_t>(cap)) return;
        auto address = r.text(0);
        if (!address || !keys.count(Handles::key(*address))) return;
        auto service = r.text(5);
        records.push_back({
            {"handle", *address},
            {"date", AppleTime::isoUnix(r.real(1) + AppleTime::epoch)},
            {"durationSec", roundSeconds(r.real(2))},
            {"outgoing", r.integer(3) != 0},
            {"answered", r.integer(4) != 0},
            {"service", service && service->find("FaceTime") != std::string::npos ? "facetime" : "phone"},
        });
      });
  return records;
}

}  // namespace messagesd
