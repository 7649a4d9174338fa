/*
 * Tests the send path in three layers. sendText trims the request's text and checks it against a
 * 4000-character limit counted as a reader sees characters. deliverMessage hands the text to a
 * MessageSender for a chat or a participant, takes a slot from a SendLimit and logs only a length.
 * SendLimit itself is tested directly. RecordingSender and ManualClock replace the real sender and
 * clock, so each test can script failures and move time by hand.
 */
#include "send/send_request.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/helper_error.h"
#include "send/send_limit.h"
#include "tests/support/attachment_fixtures.h"

namespace messagesd {
namespace {

using testing_support::repeat;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Family emoji: seven code points joined into one user-perceived character.
const std::string kFamily = "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";

// One sendText case: when sent is set, the call must return exactly that text and message is not
// used; otherwise it must throw HelperError with code bad_request and that message.
struct TextCase {
  const char* name;
  Json args;
  std::optional<std::string> sent;  // none: refused with `message`
  const char* message;
};

class SendTextCheck : public ::testing::TestWithParam<TextCase> {};

// Each branch fails the test on the other outcome: an unexpected return reaches ADD_FAILURE, and
// an unexpected throw escapes the test.
TEST_P(SendTextCheck, TrimsAndChecksTheText) {
  const TextCase& c = GetParam();
  if (c.sent) {
    EXPECT_EQ(sendText(c.args), *c.sent);
    return;
  }
  try {
    sendText(c.args);
    ADD_FAILURE() << "accepted";
  } catch (const HelperError& e) {
    EXPECT_EQ(e.code(), "bad_request");
    EXPECT_EQ(e.message(), c.message);
  }
}

// Trimming comes first and covers Unicode spaces such as no-break and ideographic space, so text
// made only of those counts as empty, while line breaks inside the text stay. A missing, null or
// non-string text also reads as empty. The limit counts what a reader sees as one character: 4000
// family emoji of seven code points each pass and 4001 fail, and an e with a combining mark counts
// once. The last argument names each instance after its name field.
INSTANTIATE_TEST_SUITE_P(
    Texts, SendTextCheck,
    ::testing::Values(
        TextCase{"Missing", Json::object(), std::nullopt, "empty message"},
        TextCase{"NoArguments", Json(), std::nullopt, "empty message"},
        TextCase{"NotAString", Json{{"text", 42}}, std::nullopt, "empty message"},
        TextCase{"OnlyBlanks", Json{{"text", "    \n"}}, std::nullopt, "empty message"},
        TextCase{"OnlyUnicodeSpaces", Json{{"text", "\u00A0\u2003\u3000\r\n\t"}}, std::nullopt, "empty message"},
        TextCase{"BlankLinesAroundAreDropped", Json{{"text", "\n\n  hi there \n\t\n"}}, "hi there", ""},
        TextCase{"InnerLineBreaksStay", Json{{"text", " a\n\nb "}}, "a\n\nb", ""},
        TextCase{"FourThousandLetters", Json{{"text", repeat("a", 4000)}}, repeat("a", 4000), ""},
        TextCase{"FourThousandOneLetters", Json{{"text", repeat("a", 4001)}}, std::nullopt,
                 "message longer than 4000 characters"},
        TextCase{"FourThousandFamilies", Json{{"text", repeat(kFamily, 4000)}}, repeat(kFamily, 4000), ""},
        TextCase{"FourThousandOneFamilies", Json{{"text", repeat(kFamily, 4001)}}, std::nullopt,
                 "message longer than 4000 characters"},
        TextCase{"CombiningMarksCountOnce", Json{{"text", repeat("e\u0301", 4000) + "  "}},
                 repeat("e\u0301", 4000), ""},
        TextCase{"LengthCountedAfterTrimming", Json{{"text", "  " + repeat("x", 4000) + "\n\n"}},
                 repeat("x", 4000), ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A sender that records what it was asked and answers as told.
class RecordingSender : public MessageSender {
 public:
  // What one send call received; exactly one of chat and participant is expected to be set, per
  // the target.
  struct Call {
    std::string text;
    std::optional<std::string> chat, participant;
  };
  // The call is recorded before any throw, so a failing send still shows up in calls.
  void send(const std::string& text, const std::optional<std::string>& chat,
            const std::optional<std::string>& participant) override {
    calls.push_back({text, chat, participant});
    if (failWith) throw *failWith;
  }
  std::vector<Call> calls;
  std::optional<HelperError> failWith;
};

// Copies share one time point through the shared_ptr, so advancing the test's clock moves the time
// seen by any copy. It starts one hour past the clock's epoch rather than at zero.
struct ManualClock {
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::hours(1));
  std::chrono::steady_clock::time_point operator()() const { return *now; }
  void advance(std::chrono::steady_clock::duration d) const { *now += d; }
};

class Delivery : public ::testing::Test {
 protected:
  // The default target is a chat with id chat-guid shown as Family; every log line goes into log_
  // so tests can check what was written.
  Json deliver(const std::string& text, const ChatStore::SendTarget& to = {"chat-guid", std::nullopt, "Family"}) {
    return deliverMessage(text, to, limit_, sender_, [this](const std::string& line) { log_.push_back(line); });
  }
  void expectRefused(const std::string& text, const std::string& code, const std::string& message) {
    try {
      deliver(text);
      ADD_FAILURE() << "delivered";
    } catch (const HelperError& e) {
      EXPECT_EQ(e.code(), code);
      EXPECT_EQ(e.message(), message);
    }
  }

  ManualClock clock_;
  // Six sends a minute, timed by clock_ instead of the real clock.
  SendLimit limit_{6, clock_};
  RecordingSender sender_;
  std::vector<std::string> log_;
};

TEST_F(Delivery, ChatTargetSendsInChatModeAndReportsTheChat) {
  Json result = deliver(kFamily + " see you");
  EXPECT_EQ(result, Json::parse(R"({"sent":true,"to":"Family","chatId":"chat-guid"})"));
  ASSERT_EQ(sender_.calls.size(), 1u);
  EXPECT_EQ(sender_.calls[0].text, kFamily + " see you");
  EXPECT_EQ(sender_.calls[0].chat, "chat-guid");
  EXPECT_EQ(sender_.calls[0].participant, std::nullopt);
  // The length only: the family emoji is one character.
  EXPECT_EQ(log_, std::vector<std::string>{"sent a message (9 characters)"});
}

TEST_F(Delivery, ParticipantTargetHasNoChatIdInTheResult) {
  Json result = deliver("hello", {std::nullopt, "me@example.com", "me@example.com"});
  EXPECT_EQ(result, Json::parse(R"({"sent":true,"to":"me@example.com"})"));
  ASSERT_EQ(sender_.calls.size(), 1u);
  EXPECT_EQ(sender_.calls[0].chat, std::nullopt);
  EXPECT_EQ(sender_.calls[0].participant, "me@example.com");
}

TEST_F(Delivery, SeventhSendWithinAMinuteIsRefusedUntilTheFirstAgesOut) {
  // The six sends land at 0, 5, …, 25 s and the loop leaves the clock at 30 s, so all six lie
  // inside the minute when the seventh comes.
  for (int i = 0; i < 6; ++i) {
    deliver("message " + std::to_string(i));
    clock_.advance(5s);
  }
  expectRefused("seventh", "rate_limited", "at most 6 messages a minute");
  EXPECT_EQ(sender_.calls.size(), 6u);
  // The first send is now 60 s old: exactly 60 s still counts.
  clock_.advance(30s);
  expectRefused("still", "rate_limited", "at most 6 messages a minute");
  // 60 s and 1 ms after the first send, that send leaves the window and frees one slot for the
  // eighth.
  clock_.advance(1ms);
  EXPECT_NO_THROW(deliver("eighth"));
  EXPECT_EQ(sender_.calls.size(), 7u);
  // Refusals neither reached the sender nor were logged.
  EXPECT_EQ(log_.size(), 7u);
}

// Each send that threw still took a slot, so after six failures the limit is full although nothing
// was delivered.
TEST_F(Delivery, FailedSendsUseTheirSlotAndAreNotLogged) {
  sender_.failWith = HelperError("automation_denied", "not allowed");
  for (int i = 0; i < 6; ++i) EXPECT_THROW(deliver("try"), HelperError);
  sender_.failWith.reset();
  expectRefused("now it would work", "rate_limited", "at most 6 messages a minute");
  EXPECT_TRUE(log_.empty());
}

TEST_F(Delivery, LogNeverCarriesTheText) {
  const std::string secret = "the door code is 4711";
  deliver(secret);
  ASSERT_EQ(log_.size(), 1u);
  // 21 is the secret's character count; the line carries that number and nothing of the text.
  EXPECT_EQ(log_[0], "sent a message (21 characters)");
  EXPECT_EQ(log_[0].find("4711"), std::string::npos);
}

// The refusal text is built from the configured count, here 2, not from a fixed 6.
TEST(SendLimit, ConfiguredNumberIsInTheMessage) {
  ManualClock clock;
  SendLimit limit(2, clock);
  limit.admit();
  limit.admit();
  try {
    limit.admit();
    ADD_FAILURE() << "admitted";
  } catch (const HelperError& e) {
    EXPECT_EQ(e.code(), "rate_limited");
    EXPECT_EQ(e.message(), "at most 2 messages a minute");
  }
}

// Eighty admits from eight threads race on one limit under the real clock and finish well inside a
// minute. The count can only stay at exactly six if each admit checks the window and records the
// send as one step.
TEST(SendLimit, ConcurrentSendersNeverExceedTheLimit) {
  SendLimit limit(6);
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        try {
          limit.admit();
          ++admitted;
        } catch (const HelperError&) {
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted.load(), 6);
}

}  // namespace
}  // namespace messagesd
