// The short modes run in-process with fakes for what the system answers.
#include "app/modes.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/helper_error.h"
#include "platform/audio_transcriber.h"
#include "platform/name_resolver.h"
#include "send/message_sender.h"
#include "tests/recording_console.h"
#include "tests/support/fixture_db.h"

namespace messagesd {
namespace {

// A fake transcriber whose access() answers the given permission word and whose transcribe never
// yields text.
class FixedSpeech : public AudioTranscriber {
 public:
  explicit FixedSpeech(std::string word) : word_(std::move(word)) {}
  std::string access() override { return word_; }
  std::optional<std::string> transcribe(const std::string&, std::chrono::duration<double>) override {
    return std::nullopt;
  }

 private:
  std::string word_;
};

// Only "authorized" exits 0; every other word exits 3, yet each is still printed as JSON on
// stdout, with nothing on stderr.
TEST(SpeechAuth, PrintsThePermissionWordAndExits0OnlyWhenAuthorized) {
  struct Case {
    const char* word;
    int code;
  } cases[] = {{"authorized", 0}, {"denied", 3}, {"restricted", 3}, {"notDetermined", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    testing::RecordingConsole console;
    FixedSpeech speech(c.word);
    EXPECT_EQ(runSpeechAuth({{"zelk-messages", "speech-auth"}, "/db"}, console, speech), c.code);
    EXPECT_EQ(console.outText, "{\"speech\":\"" + std::string(c.word) + "\"}\n");
    EXPECT_EQ(console.errText, "");
  }
}

// A fake resolver that answers a fixed permission word and resolves no names.
class FixedAccess : public NameResolver {
 public:
  explicit FixedAccess(std::string word) : word_(std::move(word)) {}
  std::string access() override { return word_; }
  std::map<std::string, std::string> names(const std::vector<std::string>&) override { return {}; }

 private:
  std::string word_;
};

// "limited" counts as granted: it is printed as "authorized" and exits 0, while the refused words
// are printed as given and exit 3.
TEST(ContactsAuth, PrintsAuthorizedWhenGrantedElseTheCurrentWord) {
  struct Case {
    const char* word;
    const char* printed;
    int code;
  } cases[] = {{"authorized", "authorized", 0}, {"limited", "authorized", 0}, {"denied", "denied", 3},
               {"restricted", "restricted", 3}, {"notDetermined", "notDetermined", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    testing::RecordingConsole console;
    FixedAccess contacts(c.word);
    EXPECT_EQ(runContactsAuth({{"zelk-messages", "contacts-auth"}, "/db"}, console, contacts), c.code);
    EXPECT_EQ(console.outText, "{\"contacts\":\"" + std::string(c.printed) + "\"}\n");
    EXPECT_EQ(console.errText, "");
  }
}

// Records each send and answers with what the test set up.
class RecordingSender : public MessageSender {
 public:
  struct Call {
    std::string text;
    std::optional<std::string> chat;
    std::optional<std::string> participant;
  };
  // The call is recorded before failure runs, so a failing send still appears in calls.
  void send(const std::string& text, const std::optional<std::string>& chat,
            const std::optional<std::string>& participant) override {
    calls.push_back({text, chat, participant});
    if (failure) failure();
  }
  std::vector<Call> calls;
  std::function<void()> failure;
};

class SendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::FixtureDb db(dbPath);
    int64_t friendChat = db.addChat({.guid = "iMessage;-;+15557654321", .identifier = "+15557654321",
                                     .handles = {"+15557654321"}});
    db.addMessage({.chat = friendChat, .text = "hi", .date = 700000000, .sender = "+15557654321"});
    for (int i = 0; i < 3; ++i) {
      db.addMessage({.chat = friendChat, .text = "mine", .date = 700000100 + i, .fromMe = true,
                     .destinationCallerId = "+1 (555) 000-1111"});
    }
    db.addMessage({.chat = friendChat, .text = "mine", .date = 700000200, .fromMe = true,
                   .destinationCallerId = "me@example.com"});
    db.close();
  }

  // The console is rebuilt on each run so texts and read counts do not carry over between cases;
  // an empty db selects the fixture database.
  int run(std::vector<std::string> tail, std::deque<std::string> input = {}, const std::string& db = "") {
    std::vector<std::string> args{"/usr/bin/zelk-messages", "send-test"};
    args.insert(args.end(), tail.begin(), tail.end());
    console = testing::RecordingConsole(std::move(input));
    return runSendTest({args, db.empty() ? dbPath : db}, console, sender);
  }

  // dir must stay declared before dbPath, whose initializer calls dir.file.
  testing::TempDir dir;
  std::string dbPath = dir.file("chat.db");
  testing::RecordingConsole console;
  RecordingSender sender;
};

// Each refusal exits 4 before any prompt and sends nothing.
TEST_F(SendTest, RefusalsExit4WithTheirTexts) {
  // missing names a file never created; empty is a database with no messages, so it has no own
  // address.
  enum class Db { own, missing, empty };
  const struct {
    const char* name;
    std::vector<std::string> args;
    Db db;
    const char* out;
    const char* err;
  } cases[] = {
      {"without --to it lists the own addresses", {}, Db::own,
       "{\"own\":[\"+1 (555) 000-1111\",\"me@example.com\"],\"sent\":false}\n",
       "zelk-messages: send-test needs --to <one of your own addresses>: +1 (555) 000-1111, me@example.com\n"},
      {"without --to on an unreadable database the list is empty", {}, Db::missing,
       "{\"own\":[],\"sent\":false}\n", "zelk-messages: send-test needs --to <one of your own addresses>\n"},
      {"a foreign address is refused with no output", {"--to", "+15557654321", "--yes"}, Db::own, "",
       "zelk-messages: +15557654321 isn't one of your own addresses (+1 (555) 000-1111, me@example.com); "
       "send-test only messages yourself\n"},
      {"with no own address the refusal says none found", {"--to", "me@example.com", "--yes"}, Db::empty, "",
       "zelk-messages: me@example.com isn't one of your own addresses (none found); send-test only messages "
       "yourself\n"},
  };
  const std::string empty = dir.file("empty.db");
  { testing::FixtureDb db(empty); }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every refusal must exit 4 without reading input or sending, whatever the database.
    const std::string db = c.db == Db::own ? dbPath : c.db == Db::missing ? dir.file("missing.db") : empty;
    EXPECT_EQ(run(c.args, {}, db), 4);
    EXPECT_EQ(console.outText, c.out);
    EXPECT_EQ(console.errText, c.err);
    EXPECT_EQ(console.reads, 0);
    EXPECT_TRUE(sender.calls.empty());
  }
}

// Every accepting answer here begins with y or Y; a leading space, an empty line or end of input
// refuses, and only the first line is read, so {"n","y"} refuses.
TEST_F(SendTest, TheAnswerToThePromptDecides) {
  struct Case {
    std::deque<std::string> input;
    bool sends;
  } cases[] = {
      {{"Yes"}, true}, {{"y"}, true}, {{"YEP"}, true},
      {{""}, false},   {{}, false},   {{"no"}, false}, {{" yes"}, false}, {{"n", "y"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.input));
    sender.calls.clear();
    // "5550001111" is typed without the stored formatting yet is expected to be taken as the own
    // address.
    int code = run({"--to", "5550001111"}, c.input);
    EXPECT_EQ(console.reads, 1);
    if (c.sends) {
      EXPECT_EQ(code, 0);
      // The prompt goes to stderr without a newline, so a refusal's "not sent" follows on the same
      // line.
      EXPECT_EQ(console.errText, "Send a test iMessage to your own address 5550001111? [y/N] ");
      EXPECT_EQ(console.outText, "{\"sent\":true,\"to\":\"5550001111\"}\n");
      ASSERT_EQ(sender.calls.size(), 1u);
    } else {
      EXPECT_EQ(code, 1);
      EXPECT_EQ(console.errText, "Send a test iMessage to your own address 5550001111? [y/N] zelk-messages: not sent\n");
      EXPECT_EQ(console.outText, "");
      EXPECT_TRUE(sender.calls.empty());
    }
  }
}

TEST_F(SendTest, YesAnywhereSkipsThePromptAndTheJSONEchoesTheAddressAsTyped) {
  // --yes before --to still skips the prompt: no input is read and stderr stays empty.
  EXPECT_EQ(run({"--yes", "--to", "(555) 000-1111"}), 0);
  EXPECT_EQ(console.reads, 0);
  EXPECT_EQ(console.errText, "");
  EXPECT_EQ(console.outText, "{\"sent\":true,\"to\":\"(555) 000-1111\"}\n");
  ASSERT_EQ(sender.calls.size(), 1u);
  EXPECT_EQ(sender.calls[0].text, "Zelk test: sending from your Mac works.");
  EXPECT_EQ(sender.calls[0].chat, std::nullopt);
  // The chat store sends to the own address as Messages stored it.
  EXPECT_EQ(sender.calls[0].participant, "+1 (555) 000-1111");
}

// Only an automation_denied HelperError exits 5; another HelperError exits 1 with its own code,
// and a system_error is reported under code "db" with its what() text, all as JSON on stdout.
TEST_F(SendTest, SenderFailuresGiveTheirCodeAndExit5OnlyForAutomation) {
  struct Case {
    std::function<void()> failure;
    std::string code;
    std::string message;
    int exit;
  } cases[] = {
      {[] { throw HelperError("automation_denied", "not allowed"); }, "automation_denied", "not allowed", 5},
      {[] { throw HelperError("send_failed", "osascript exited 1"); }, "send_failed", "osascript exited 1", 1},
      {[] { throw std::system_error(ENOENT, std::generic_category(), "spawn"); }, "db",
       std::system_error(ENOENT, std::generic_category(), "spawn").what(), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // The same sender serves every case, so each case replaces the failure set by the one before.
    sender.failure = c.failure;
    EXPECT_EQ(run({"--to", "ME@example.com", "--yes"}), c.exit);
    EXPECT_EQ(console.outText, nlohmann::json({{"sent", false}, {"error", {{"code", c.code}, {"message", c.message}}}}).dump() + "\n");
    EXPECT_EQ(console.errText, "");
  }
}

}  // namespace
}  // namespace messagesd
