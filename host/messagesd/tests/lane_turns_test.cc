// Turns within a lane, as tables of arrivals and departures: after each step, exactly the waiters
// listed may take a decoder. A waiter is named by its sender's letter and a number ("a2" is the
// second read of sender a); "slow" lets every holding run past an ordinary piece of work.
#include "decoder/lane_turns.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace messagesd {
namespace {

using namespace std::chrono_literals;
using Clock = LaneTurns::Clock;

struct Step {
  std::string what;  // "arrive a1", "take a1", "back a1", "leave a1", "slow"
  std::string may;   // the waiters that may take now, in any order
};

struct Script {
  const char* name;
  int base, ceiling;
  std::vector<Step> steps;
};

class Player {
 public:
  explicit Player(const Script& s) : turns_(s.base, s.ceiling) {}

  void play(const std::string& what) {
    std::istringstream in(what);
    std::string verb, who;
    in >> verb >> who;
    if (verb == "arrive") {
      waiters_[who] = turns_.arrive(who.substr(0, 1));
    } else if (verb == "take") {
      ASSERT_TRUE(turns_.mayTake(waiters_.at(who), now_)) << who << " may not take";
      holdings_[who] = turns_.take(waiters_.at(who), now_ + 2s);
      waiters_.erase(who);
    } else if (verb == "back") {
      turns_.giveBack(holdings_.at(who));
      holdings_.erase(who);
    } else if (verb == "leave") {
      turns_.leave(waiters_.at(who));
      waiters_.erase(who);
    } else if (verb == "slow") {
      now_ += 3s;
    } else {
      FAIL() << "no step " << what;
    }
  }

  std::string mayTake() const {
    std::string may;
    for (const auto& [who, w] : waiters_) {
      if (turns_.mayTake(w, now_)) may += (may.empty() ? "" : " ") + who;
    }
    return may;
  }

  const LaneTurns& turns() const { return turns_; }

 private:
  LaneTurns turns_;
  Clock::time_point now_ = Clock::now();
  std::map<std::string, LaneTurns::Waiter> waiters_;
  std::map<std::string, LaneTurns::Holding> holdings_;
};

std::string sorted(const std::string& names) {
  std::istringstream in(names);
  std::vector<std::string> all;
  for (std::string n; in >> n;) all.push_back(n);
  std::sort(all.begin(), all.end());
  std::string out;
  for (const std::string& n : all) out += (out.empty() ? "" : " ") + n;
  return out;
}

const Script kScripts[] = {
    {"ReadsThatArriveTogetherCountForTheirSenderWhileTheyStart", 2, 4,
     {{"arrive a1", "a1"},
      {"arrive a2", "a1"},
      {"take a1", "a2"},  // starting: counts for a already
      {"take a2", ""},
      {"arrive a3", ""},
      // Another sender's first read goes past the base at once: a holds two.
      {"arrive b1", "b1"},
      {"take b1", ""},
      // Past the base a's third read waits until every held decoder is slow.
      {"slow", "a3"},
      {"take a3", ""},
      // a holds three, the most one sender may: the last decoder is kept for another.
      {"arrive a4", ""},
      {"back b1", ""},
      {"arrive c1", "c1"},
      {"take c1", ""},
      {"back a1", ""},
      {"back a2", ""},
      {"slow", "a4"}}},
    {"OneSlowReadEachFromTwoSendersLeavesRoomForAThirdOnceSlow", 2, 4,
     {{"arrive a1", "a1"},
      {"take a1", ""},
      {"arrive b1", "b1"},
      {"take b1", ""},
      {"arrive c1", ""},
      {"slow", "c1"},
      {"take c1", ""},
      {"arrive d1", ""},
      {"slow", "d1"},
      {"take d1", ""},
      {"arrive e1", ""},
      {"slow", ""}}},  // at the ceiling
    {"TheSenderHoldingFewestGoesFirstThenTheLongestWaiting", 1, 3,
     {{"arrive a1", "a1"},
      {"take a1", ""},
      {"arrive a2", ""},
      {"arrive b1", ""},
      {"arrive c1", ""},
      {"slow", "b1"},  // before a2, which waited longer: a holds one
      {"take b1", ""},
      {"back a1", ""},
      {"back b1", "a2"},
      {"leave a2", "c1"},
      {"take c1", ""}}},
    {"AWaiterThatLeavesHoldsNobodyBack", 2, 3,
     {{"arrive a1", "a1"},
      {"take a1", ""},
      {"arrive a2", "a2"},
      {"take a2", ""},
      {"arrive b1", "b1"},
      {"arrive c1", "b1"},
      {"leave b1", "c1"},
      {"take c1", ""}}},
    {"ALaneOfOneDecoderServesEachSenderInTurn", 1, 1,
     {{"arrive a1", "a1"},
      {"arrive b1", "a1"},
      {"take a1", ""},
      {"slow", ""},
      {"back a1", "b1"}}},
};

class LaneTurnsTest : public ::testing::TestWithParam<Script> {};

TEST_P(LaneTurnsTest, OnlyTheWaitersWhoseTurnItIsMayTake) {
  const Script& s = GetParam();
  Player player(s);
  for (size_t i = 0; i < s.steps.size(); ++i) {
    SCOPED_TRACE(std::to_string(i) + ": " + s.steps[i].what);
    player.play(s.steps[i].what);
    EXPECT_EQ(sorted(player.mayTake()), sorted(s.steps[i].may));
    EXPECT_LE(player.turns().held(), s.ceiling);
  }
}

INSTANTIATE_TEST_SUITE_P(Scripts, LaneTurnsTest, ::testing::ValuesIn(kScripts),
                         [](const auto& info) { return std::string(info.param.name); });

// A sender's count is what it holds, however its decoders came: taken, given back, left.
TEST(LaneTurnsCountTest, ASenderCountsWhatItHoldsUntilGivenBack) {
  LaneTurns turns(2, 4);
  const auto now = Clock::now();
  const LaneTurns::Holding a1 = turns.take(turns.arrive("a"), now);
  const LaneTurns::Holding a2 = turns.take(turns.arrive("a"), now);
  EXPECT_EQ(turns.heldBy("a"), 2);
  EXPECT_EQ(turns.heldBy("b"), 0);
  turns.giveBack(a1);
  turns.giveBack(a1);  // once only
  EXPECT_EQ(turns.heldBy("a"), 1);
  turns.giveBack(a2);
  EXPECT_EQ(turns.held(), 0);
  EXPECT_EQ(turns.nextSlow(now), Clock::time_point::max());
}

}  // namespace
}  // namespace messagesd
