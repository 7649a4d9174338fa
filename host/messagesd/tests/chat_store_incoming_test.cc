#include <gtest/gtest.h>

#include "tests/support/chat_store_fixture.h"

namespace messagesd {
namespace {

using nlohmann::json;
using testing::FixtureDb;
using testing::nanosAgo;
using testing::TempDir;

class IncomingTest : public testing::ChatStoreTest {
 protected:
  std::vector<int64_t> ids(const ChatStore::IncomingBatch& b) {
    std::vector<int64_t> out;
    for (const auto& m : b.messages) out.push_back(m["id"].get<int64_t>());
    return out;
  }
};

TEST_F(IncomingTest, MaxRowIdOfEmptyAndFilledTables) {
  EXPECT_EQ(store().maxRowId(), 0);
  int64_t chat = direct("a@x.com");
  fx_.addMessage({.chat = chat, .rowId = 41, .text = "x"});
  EXPECT_EQ(store().maxRowId(), 41);
}

TEST_F(IncomingTest, DeliversReceivedOrdinaryMessagesAndAdvancesPastTheRest) {
  int64_t chat = fx_.addChat({.guid = "iMessage;+;g", .identifier = "g", .displayName = "Team",
                              .style = FixtureDb::kGroup, .handles = {"a@x.com", "b@x.com"}});
  int64_t hidden = direct("hidden@x.com");
  int64_t start = fx_.addMessage({.chat = chat, .text = "seen before", .date = nanosAgo(5), .sender = "a@x.com"});
  int64_t received = fx_.addMessage({.chat = chat, .text = "new", .date = nanosAgo(5), .sender = "a@x.com"});
  fx_.addAttachment(received, {.transferName = "a.pdf", .mime = "application/pdf"});
  fx_.addMessage({.chat = chat, .text = "mine", .date = nanosAgo(4), .fromMe = true});
  fx_.addMessage({.chat = chat, .date = nanosAgo(4), .sender = "b@x.com", .associatedType = 2000,
                  .associatedGuid = "p:0/x"});
  fx_.addMessage({.chat = chat, .text = "group event", .date = nanosAgo(4), .sender = "b@x.com", .itemType = 1});
  fx_.addMessage({.chat = chat, .text = "blocked", .date = nanosAgo(3), .sender = "b@x.com"});
  fx_.addMessage({.chat = hidden, .text = "hidden", .date = nanosAgo(3), .sender = "hidden@x.com"});
  int64_t last = fx_.addMessage({.chat = chat, .text = "too old", .date = nanosAgo(61), .sender = "a@x.com"});
  ChatStore s = store();
  auto batch = s.incoming(start, 0, Visibility({"a@x.com"}, {"b@x.com"}));
  EXPECT_EQ(batch.cursor, last);
  ASSERT_EQ(ids(batch), std::vector<int64_t>{received});
  const json& m = batch.messages[0];
  EXPECT_EQ(m["chatId"], "iMessage;+;g");
  EXPECT_EQ(m["group"], true);
  EXPECT_EQ(m["chatName"], "Team");
  EXPECT_EQ(m["participants"], (json{"a@x.com", "b@x.com"}));
  ASSERT_EQ(m["attachments"].size(), 1u);
  EXPECT_EQ(m["attachments"][0]["kind"], "pdf");
  EXPECT_FALSE(m.contains("reactions"));

  auto again = s.incoming(batch.cursor, 0, Visibility::all());
  EXPECT_TRUE(again.messages.empty());
  EXPECT_EQ(again.cursor, batch.cursor);
}

TEST_F(IncomingTest, AgeLimitIsAtLeastAMinute) {
  int64_t chat = direct("a@x.com");
  int64_t old61 = fx_.addMessage({.chat = chat, .text = "a", .date = nanosAgo(61), .sender = "a@x.com"});
  int64_t old20m = fx_.addMessage({.chat = chat, .text = "b", .date = nanosAgo(1200), .sender = "a@x.com"});
  int64_t fresh = fx_.addMessage({.chat = chat, .text = "c", .date = nanosAgo(59), .sender = "a@x.com"});
  ChatStore s = store();
  struct Case { int maxAge; std::vector<int64_t> ids; } cases[] = {
      {0, {fresh}}, {30, {fresh}}, {1800, {old61, old20m, fresh}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(s.incoming(0, c.maxAge, Visibility::all())), c.ids) << c.maxAge;
}

TEST_F(IncomingTest, APollSpansAtMost500RowIdsAndDeliversAtMost100) {
  int64_t chat = direct("a@x.com");
  std::vector<int64_t> all;
  for (int i = 0; i < 600; ++i) {
    all.push_back(fx_.addMessage({.chat = chat, .text = "m", .date = nanosAgo(5), .sender = "a@x.com"}));
  }
  ChatStore s = store();
  auto first = s.incoming(0, 0, Visibility::all());
  EXPECT_EQ(first.cursor, all[499]);
  ASSERT_EQ(first.messages.size(), 100u);
  EXPECT_EQ(first.messages.front()["id"], all[0]);
  auto second = s.incoming(first.cursor, 0, Visibility::all());
  EXPECT_EQ(second.cursor, all[599]);
  EXPECT_EQ(second.messages.front()["id"], all[500]);
}

class SelfHandlesTest : public IncomingTest {
 protected:
  void sent(int times, std::optional<std::string> callerId, std::optional<std::string> account) {
    if (!chat_) chat_ = direct("friend@x.com");
    int64_t chat = chat_;
    for (int i = 0; i < times; ++i) {
      fx_.addMessage({.chat = chat, .text = "x", .fromMe = true, .destinationCallerId = callerId, .account = account});
    }
  }
  int64_t chat_ = 0;
};

TEST_F(SelfHandlesTest, CountsStripsPrefixesAndKeepsOneFormPerPerson) {
  sent(30, "+15551234567", std::nullopt);
  sent(2, std::nullopt, "p:5551234567");
  sent(5, std::nullopt, "e:me@x.com");
  sent(3, "me@x.com", std::nullopt);
  sent(1, std::nullopt, "mailto:other@x.com");
  sent(4, std::nullopt, "");
  fx_.addMessage({.chat = direct("z@x.com"), .text = "received", .sender = "z@x.com", .account = "e:z@x.com"});
  auto handles = store().selfHandles();
  EXPECT_EQ(handles, (std::vector<std::string>{"+15551234567", "me@x.com", "mailto:other@x.com"}));
}

TEST_F(SelfHandlesTest, AtMostTwenty) {
  for (int i = 0; i < 10; ++i) sent(50 - i, "+1555000" + std::to_string(1000 + i), std::nullopt);
  for (int i = 0; i < 10; ++i) sent(30 - i, std::nullopt, "e:user" + std::to_string(i) + "@x.com");
  for (int i = 0; i < 5; ++i) sent(1, "late" + std::to_string(i) + "@x.com", std::nullopt);
  auto handles = store().selfHandles();
  EXPECT_EQ(handles.size(), 20u);
  EXPECT_EQ(handles.front(), "+15550001000");
}

TEST(SelfHandlesSchemaTest, NoAddressColumnsGiveNothing) {
  TempDir dir;
  FixtureDb fx(dir.file("chat.db"), {.destinationCallerId = false, .account = false});
  fx.addMessage({.text = "x", .fromMe = true});
  EXPECT_TRUE(ChatStore(fx.path(), testing::fixedNow).selfHandles().empty());
}

TEST_F(IncomingTest, SendTargets) {
  int64_t group = fx_.addChat({.guid = "iMessage;+;chat77", .identifier = "chat77", .style = FixtureDb::kGroup,
                               .handles = {"a@x.com", "b@x.com"}});
  fx_.addChat({.guid = "iMessage;+;named", .identifier = "named", .displayName = "Family",
               .style = FixtureDb::kGroup, .handles = {"a@x.com"}});
  fx_.addChat({.guid = "iMessage;+;blank-first", .identifier = "blank-first", .style = FixtureDb::kGroup,
               .handles = {"", "c@x.com"}});
  int64_t olderVisible = direct("+15559876543");
  int64_t newerHidden = fx_.addChat({.guid = "SMS;-;+15559876543", .identifier = "+15559876543",
                                     .handles = {"+15559876543"}});
  fx_.addMessage({.chat = olderVisible, .text = "x", .date = nanosAgo(500), .sender = "+15559876543"});
  fx_.addMessage({.chat = newerHidden, .text = "x", .date = nanosAgo(100), .sender = "+15559876543"});
  fx_.addMessage({.chat = group, .text = "x", .fromMe = true, .destinationCallerId = "+15551234567"});
  ChatStore s = store();
  Visibility all = Visibility::all();
  auto t = s.sendTarget("chat77", "ignored@x.com", all);
  EXPECT_EQ(t.chat, "iMessage;+;chat77");
  EXPECT_EQ(t.participant, std::nullopt);
  EXPECT_EQ(t.label, "a@x.com, b@x.com");
  EXPECT_EQ(s.sendTarget("iMessage;+;named", std::nullopt, all).label, "Family");
  // Every participant is joined, an empty handle text too.
  EXPECT_EQ(s.sendTarget("blank-first", std::nullopt, all).label, ", c@x.com");
  t = s.sendTarget(std::nullopt, "(555) 987-6543", all);
  EXPECT_EQ(t.chat, "SMS;-;+15559876543");
  EXPECT_EQ(t.label, "(555) 987-6543");
  // The user's own address, without a chat: sent to the address as stored.
  t = s.sendTarget(std::nullopt, "555 123 4567", Visibility({"nobody@x.com"}, {"+15551234567"}));
  EXPECT_EQ(t.chat, std::nullopt);
  EXPECT_EQ(t.participant, "+15551234567");
  t = s.sendTarget("", "+44 5551234567", all);
  EXPECT_EQ(t.participant, "+15551234567") << "a foreign number sharing the last ten digits must not be used";

  struct Case { std::optional<std::string> chatId, handle; Visibility v; std::string error; } cases[] = {
      {"nope", std::nullopt, all, "not_found: no existing chat nope; Zelk only sends to existing conversations"},
      {"chat77", std::nullopt, Visibility({"c@x.com"}, {}), "not_found: that conversation is hidden by the allow/block lists"},
      {std::nullopt, "+15559876543", Visibility({}, {"SMS;-;+15559876543"}),
       "not_found: that conversation is hidden by the allow/block lists"},
      {std::nullopt, "stranger@x.com", all,
       "not_found: no existing conversation with stranger@x.com; Zelk only sends to existing 1:1 chats and groups"},
      {"", "", all, "bad_request: give chatId or handle"},
      {std::nullopt, std::nullopt, all, "bad_request: give chatId or handle"},
  };
  for (const auto& c : cases) {
    try {
      s.sendTarget(c.chatId, c.handle, c.v);
      ADD_FAILURE() << c.error;
    } catch (const HelperError& e) {
      EXPECT_EQ(e.description(), c.error);
    }
  }
}

}  // namespace
}  // namespace messagesd
