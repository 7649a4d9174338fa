// The name table is rebuilt outside the lock: calls during a rebuild answer from the table in
// place, only one rebuild runs at a time, and only the first load is waited for.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "service/contact_names.h"
#include "tests/support/fixture_db.h"
#include "tests/support/patience.h"

namespace messagesd {
namespace {

using Names = std::map<std::string, std::string>;
using namespace std::chrono_literals;

// A folder reader that answers the contacts it was given. Once held, a read stops inside until
// released, so a test can act while a rebuild is under way.
class HeldReader {
 public:
  ~HeldReader() { release(); }

  ContactNames::FolderReader reader() {
    return [state = state_](const std::string&) {
      std::unique_lock<std::mutex> hold(state->lock);
      ++state->reads;
      state->inside = true;
      state->changed.notify_all();
      state->changed.wait(hold, [&] { return !state->held; });
      state->inside = false;
      if (state->fail) throw std::runtime_error("unreadable");
      return state->contacts;
    };
  }
  void answer(std::vector<ContactEntry> contacts) {
    std::lock_guard<std::mutex> hold(state_->lock);
    state_->contacts = std::move(contacts);
  }
  void fail() {
    std::lock_guard<std::mutex> hold(state_->lock);
    state_->fail = true;
  }
  void hold() {
    std::lock_guard<std::mutex> hold(state_->lock);
    state_->held = true;
  }
  void release() {
    {
      std::lock_guard<std::mutex> hold(state_->lock);
      state_->held = false;
    }
    state_->changed.notify_all();
  }
  // True once a read is held inside.
  bool inside() const {
    std::lock_guard<std::mutex> hold(state_->lock);
    return state_->inside;
  }
  int reads() const {
    std::lock_guard<std::mutex> hold(state_->lock);
    return state_->reads;
  }

 private:
  struct State {
    mutable std::mutex lock;
    std::condition_variable changed;
    std::vector<ContactEntry> contacts;
    bool held = false;
    bool inside = false;
    bool fail = false;
    int reads = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A clock the test moves by hand (only while no other thread reads it), counting who asked it.
struct ManualClock {
  struct State {
    std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
    std::atomic<int> asked{0};
  };
  std::shared_ptr<State> state = std::make_shared<State>();
  std::chrono::steady_clock::time_point operator()() const {
    ++state->asked;
    return state->now;
  }
};

bool ready(const std::future<Names>& f) { return f.wait_for(0s) == std::future_status::ready; }

// Releases the reader before the calls held in it are waited for, also when a test stops early.
struct ReleaseOnExit {
  HeldReader& reader;
  ~ReleaseOnExit() { reader.release(); }
};

class ContactReload : public ::testing::Test {
 protected:
  ContactReload() : folder_(dir_.file("contacts")) { ::mkdir(folder_.c_str(), 0755); }

  testing::TempDir dir_;
  std::string folder_;
  ManualClock clock_;
};

TEST_F(ContactReload, ACallDuringARebuildAnswersFromTheTableInPlaceWithoutWaiting) {
  HeldReader reader;
  reader.answer({{"Before", {"555-0100"}, ""}});
  ContactNames contacts(folder_, clock_, reader.reader());
  EXPECT_EQ(contacts.names({"555-0100"}), (Names{{"555-0100", "Before"}}));

  reader.answer({{"After", {"555-0100"}, "Al"}});
  reader.hold();
  clock_.state->now += 61min;
  std::future<Names> rebuilding, during, alsoDuring;
  std::future<nlohmann::json> directoryDuring;
  ReleaseOnExit releaseOnExit{reader};
  rebuilding = std::async(std::launch::async, [&] { return contacts.names({"555-0100"}); });
  ASSERT_TRUE(testing::waitUntil([&] { return reader.inside(); }));
  during = std::async(std::launch::async, [&] { return contacts.names({"555-0100"}); });
  alsoDuring = std::async(std::launch::async, [&] { return contacts.names({"(555) 0100"}); });
  directoryDuring = std::async(std::launch::async, [&] { return contacts.directory(); });
  // Answered while the rebuild is still held inside its read.
  EXPECT_TRUE(testing::waitUntil([&] {
    return ready(during) && ready(alsoDuring) &&
           directoryDuring.wait_for(0s) == std::future_status::ready;
  }));
  EXPECT_TRUE(reader.inside());
  EXPECT_FALSE(ready(rebuilding));
  reader.release();
  EXPECT_EQ(during.get(), (Names{{"555-0100", "Before"}}));
  EXPECT_EQ(alsoDuring.get(), (Names{{"(555) 0100", "Before"}}));
  EXPECT_EQ(directoryDuring.get(), (nlohmann::json{{{"name", "Before"}, {"handles", {"555-0100"}}}}));
  EXPECT_EQ(rebuilding.get(), (Names{{"555-0100", "After"}}));
  EXPECT_EQ(contacts.directory()[0]["nickname"], "Al");
  // One rebuild for all of them, and none more within the hour.
  EXPECT_EQ(reader.reads(), 2);
}

TEST_F(ContactReload, CallsDuringTheFirstLoadWaitForIt) {
  HeldReader reader;
  reader.answer({{"Ann", {"555-0100"}, ""}});
  reader.hold();
  ContactNames contacts(folder_, clock_, reader.reader());
  std::future<Names> first, second;
  ReleaseOnExit releaseOnExit{reader};
  first = std::async(std::launch::async, [&] { return contacts.names({"555-0100"}); });
  ASSERT_TRUE(testing::waitUntil([&] { return reader.inside(); }));
  second = std::async(std::launch::async, [&] { return contacts.names({"555-0100"}); });
  // The second call has looked at the clock, under the lock, while the first load is held.
  ASSERT_TRUE(testing::waitUntil([&] { return clock_.state->asked.load() == 2; }));
  reader.release();
  EXPECT_EQ(first.get(), (Names{{"555-0100", "Ann"}}));
  EXPECT_EQ(second.get(), (Names{{"555-0100", "Ann"}}));
  EXPECT_EQ(reader.reads(), 1);
}

TEST_F(ContactReload, AFailedLoadLeavesNoCallWaiting) {
  HeldReader reader;
  reader.fail();
  ContactNames contacts(folder_, clock_, reader.reader());
  EXPECT_THROW(contacts.names({"555-0100"}), std::runtime_error);
  // Not read again before the hour is over, and answered at once meanwhile.
  std::future<Names> next = std::async(std::launch::async, [&] { return contacts.names({"555-0100"}); });
  ASSERT_TRUE(testing::waitUntil([&] { return ready(next); }));
  EXPECT_TRUE(next.get().empty());
  EXPECT_EQ(reader.reads(), 1);
}

}  // namespace
}  // namespace messagesd
