/*
 * Tests CallHistory::recent against call stores built by CallStoreFixture. It checks which records
 * match a handle after normalising, that the start time is inclusive, that records come newest
 * first with at most 50, how durations round and how services map. It also checks that a store
 * that is missing, not a database, a FIFO, a folder or without the call table fails with
 * HelperError.
 */
#include "store/call_history.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/helper_error.h"
#include "store/apple_time.h"
#include "tests/support/fifo_trap.h"
#include "tests/support/fixture_db.h"

namespace messagesd {
namespace {

using testing::CallStoreFixture;
using testing::TempDir;

// 2025-03-01T09:30:00Z in seconds since 2001.
constexpr double kT = 762514200.0;
// recent takes its start time in Unix seconds, so the 2001-based time is shifted by
// AppleTime::epoch.
constexpr double kSinceUnix = kT + AppleTime::epoch;

class CallHistoryTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string path_ = dir_.file("CallHistory.storedata");
};

TEST_F(CallHistoryTest, RecordsMatchByKeyWithDurationsAndServices) {
  {
    CallStoreFixture store(path_);
    // The arguments are the handle, the time, the duration, whether the call was outgoing, whether
    // it was answered, and the service, as the expected records show.
    store.addCall("+15551234567", kT + 10, 59.5, true, true, "com.apple.FaceTime");
    store.addCall("+15551234567", kT + 20, 59.4, false, false, "com.apple.Telephony");
    store.addCall("+15559999999", kT + 30, 5, false, true, "com.apple.Telephony");
    store.addCall(std::nullopt, kT + 40, 5, false, true, std::nullopt);
    store.addCall("+15551234567", kT + 5, 0.5, false, true, std::nullopt);
    store.addCall("+15551234567", kT, 1, false, true, "facetime lower");
    store.addCall("+15551234567", kT - 1, 1, false, true, std::nullopt);  // before the period
  }
  // "+1 (555) 123-4567" matches "+15551234567". The other number, the call with no handle and the
  // one before the start are left out, which leaves four records.
  auto records = CallHistory::recent(path_, {"+1 (555) 123-4567"}, kSinceUnix);
  ASSERT_EQ(records.size(), 4u);
  // 59.4 rounds down to 59. Telephony maps to "phone", as does a missing service and "facetime
  // lower"; only "com.apple.FaceTime" gives "facetime".
  EXPECT_EQ(records[0], (nlohmann::json{{"handle", "+15551234567"}, {"date", "2025-03-01T09:30:20Z"},
                                        {"durationSec", 59}, {"outgoing", false}, {"answered", false},
                                        {"service", "phone"}}));
  EXPECT_EQ(records[1], (nlohmann::json{{"handle", "+15551234567"}, {"date", "2025-03-01T09:30:10Z"},
                                        {"durationSec", 60}, {"outgoing", true}, {"answered", true},
                                        {"service", "facetime"}}));
  EXPECT_EQ(records[2]["durationSec"], 1);  // 0.5 rounds away from zero
  EXPECT_EQ(records[2]["service"], "phone");
  EXPECT_EQ(records[3]["date"], "2025-03-01T09:30:00Z");  // exactly at `since`
  EXPECT_EQ(records[3]["service"], "phone");
}

TEST_F(CallHistoryTest, AtMostFiftyNewest) {
  {
    CallStoreFixture store(path_);
    // Calls at kT+0 through kT+79. The newest 50 are +79 down to +30. The handle matches without
    // regard to case.
    for (int i = 0; i < 80; ++i) store.addCall("a@b.com", kT + i, 1, false, true, std::nullopt);
  }
  auto records = CallHistory::recent(path_, {"A@B.com"}, kSinceUnix);
  ASSERT_EQ(records.size(), 50u);
  EXPECT_EQ(records.front()["date"], AppleTime::isoUnix(kSinceUnix + 79));
  EXPECT_EQ(records.back()["date"], AppleTime::isoUnix(kSinceUnix + 30));
}

TEST_F(CallHistoryTest, NoUsableHandlesNeedNoStore) {
  // With no handles, or only blank ones, the answer is empty and the missing store is never
  // opened.
  EXPECT_TRUE(CallHistory::recent(dir_.file("missing"), {}, 0).empty());
  EXPECT_TRUE(CallHistory::recent(dir_.file("missing"), {" ", "\n"}, 0).empty());
}

TEST_F(CallHistoryTest, UnreadableStoresAreNotAvailable) {
  std::string notADb = dir_.file("junk");
  FILE* f = fopen(notADb.c_str(), "w");
  // 2,048 'z' bytes, a file that is not a database.
  fputs(std::string(2048, 'z').c_str(), f);
  fclose(f);
  testing::FifoTrap fifo(dir_.file("fifo"));
  ASSERT_EQ(mkdir(dir_.file("folder").c_str(), 0700), 0);
  for (const std::string& path : {dir_.file("missing"), notADb, fifo.path(), dir_.file("folder")}) {
    try {
      CallHistory::recent(path, {"+15551234567"}, 0);
      ADD_FAILURE() << path;
    } catch (const HelperError& e) {
      EXPECT_EQ(e.description(), "not_available: the Mac's call history can't be read");
    }
  }
  // The FIFO is rejected without being opened.
  EXPECT_FALSE(fifo.opened());
}

TEST_F(CallHistoryTest, StoreWithoutTheTableFailsWithTheDatabaseError) {
  { testing::FixtureDb other(path_); }
  try {
    CallHistory::recent(path_, {"+15551234567"}, 0);
    ADD_FAILURE();
  } catch (const HelperError& e) {
    EXPECT_EQ(e.description(), "db: prepare failed: no such table: ZCALLRECORD");
  }
}

}  // namespace
}  // namespace messagesd
