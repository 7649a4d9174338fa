/*
 * Tests how ChatStore reads a Messages database built by FixtureDb: Apple timestamps, the clamped
 * day window, the JSON built from a message row, chat lookups, matching direct chats by handle,
 * and folding reactions onto their targets. Each test adds rows through the fixture first and only
 * then opens a store. Most cases check two things: that given JSON keys hold given values, and
 * that keys which must be left out are missing.
 */
#include "store/chat_store.h"

#include <gtest/gtest.h>

#include "tests/support/attachment_fixtures.h"
#include "tests/support/chat_store_fixture.h"
#include "tests/support/plist_parse_count.h"
#include "tests/support/plist_payloads.h"

namespace messagesd {
namespace {

using testing_support::repeat;
using nlohmann::json;
using testing::FixtureDb;
using testing::nanosAgo;
using testing::TempDir;

TEST(AppleTimeTest, SecondsAndNanosecondDates) {
  // Dates up to 100000000000 are read as seconds since 2001, and anything larger as nanoseconds.
  // So 100000000000 lands in the year 5169, while 100000000001 ns is 100 s, giving 00:01:40.
  // Nanosecond fractions are dropped, and -1 is one second before the 2001 epoch.
  struct Case { int64_t date; const char* iso; } cases[] = {
      {0, "2001-01-01T00:00:00Z"},
      {100000000000, "5169-11-16T09:46:40Z"},  // still seconds
      {100000000001, "2001-01-01T00:01:40Z"},  // nanoseconds
      {762514200, "2025-03-01T09:30:00Z"},
      {762514200999999999, "2025-03-01T09:30:00Z"},  // fraction dropped
      {-1, "2000-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(AppleTime::iso(c.date), c.iso) << c.date;
  // appleNanos subtracts the 978307200-second gap between the Unix and 2001 epochs: 978307201.5
  // leaves 1.5 s, that is 1500000000 ns. unixSeconds goes the other way: 10^12 ns is 1000 s past
  // 2001.
  EXPECT_EQ(AppleTime::appleNanos(978307201.5), 1500000000);
  EXPECT_EQ(AppleTime::unixSeconds(1000000000000), 978307200.0 + 1000.0);
}

class StoreTest : public testing::ChatStoreTest {};

TEST_F(StoreTest, CutoffHoldsTheWindowToOneYear) {
  ChatStore s = store();
  // Day counts are clamped to 1..365, so zero and negatives act as one day and 1000 acts as 365.
  // Each cutoff is that many days before the fixed now, in nanoseconds.
  EXPECT_EQ(s.cutoff(1), nanosAgo(86400));
  EXPECT_EQ(s.cutoff(0), s.cutoff(1));
  EXPECT_EQ(s.cutoff(-5), s.cutoff(1));
  EXPECT_EQ(s.cutoff(1000), s.cutoff(365));
  EXPECT_EQ(s.cutoff(365), nanosAgo(365 * 86400.0));
}

TEST_F(StoreTest, MessageObjectsFromEveryKindOfRow) {
  int64_t chat = direct("+15551234567");
  // Each e followed by a combining accent is one character of three bytes, and 4001 of them exceed
  // the 4000-character limit.
  std::string decomposed = repeat("e\xCC\x81", 4001);
  auto payload = testing::linkPreviewPayload({"https://example.com/page"});
  // Cases cover these rules. Text is trimmed, and an own message drops from and read.
  // Placeholder-only text falls back to the attributed body. 4001 characters are cut to 3999 plus
  // one trailing mark, while exactly 4000 stay whole, so the limit counts accented characters, not
  // bytes. A link comes only from a URL-balloon payload whose URL is not already in the text.
  struct Case {
    const char* name;
    FixtureDb::Message m;
    json expect;  // keys that must be present with these values
    std::vector<std::string> absent;
  } cases[] = {
      {"plain received", {.text = " hello ", .read = false, .sender = "+15551234567"},
       {{"text", "hello"}, {"from", "+15551234567"}, {"read", false}, {"fromMe", false}}, {}},
      {"own message", {.text = "hi", .fromMe = true, .sender = "+15551234567"},
       {{"fromMe", true}}, {"from", "read"}},
      {"text from body", {.attributedBody = testing::typedstreamBody("from the body")},
       {{"text", "from the body"}}, {}},
      {"placeholder text falls back to body",
       {.text = "\xEF\xBF\xBC \n", .attributedBody = testing::typedstreamBody(" body ")}, {{"text", "body"}}, {}},
      {"no text anywhere", {.text = "\xEF\xBF\xBC"}, json::object(), {"text"}},
      {"long text cut", {.text = decomposed}, {{"text", repeat("e\xCC\x81", 3999) + "\xE2\x80\xA6"}}, {}},
      {"exactly 4000 kept", {.text = repeat("e\xCC\x81", 4000)}, {{"text", repeat("e\xCC\x81", 4000)}}, {}},
      {"transcript", {.attributedBody = testing::typedstreamBodyWithAttribute("\xEF\xBF\xBC", "IMAudioTranscription",
                                                                            "call me back")},
       {{"transcript", "call me back"}}, {"text"}},
      {"preview without text gets link",
       {.balloonBundleId = "com.apple.messages.URLBalloonProvider", .payload = payload},
       {{"link", "https://example.com/page"}}, {}},
      {"preview whose text has a URL",
       {.text = "see https://example.com/page", .balloonBundleId = "com.apple.messages.URLBalloonProvider",
        .payload = payload},
       json::object(), {"link"}},
      {"payload of another balloon", {.balloonBundleId = "com.example.other", .payload = payload}, json::object(),
       {"link"}},
      {"seconds date", {.text = "old", .date = 762514200}, {{"date", "2025-03-01T09:30:00Z"}}, {}},
  };
  for (auto& c : cases) {
    c.m.chat = chat;
    // addMessage returns the new ROWID; the query selects that row, and messageJSON must echo it
    // as id.
    int64_t id = fx_.addMessage(c.m);
    ChatStore s = store();
    std::optional<json> got;
    // The SELECT pairs messageColumns with kMessageSource, messageRow maps the row, and
    // messageJSON is given no chat.
    s.db().query("SELECT " + s.messageColumns() + " " + ChatStore::kMessageSource + " WHERE m.ROWID = ?", {id},
                 [&](const Row& r) { got = ChatStore::messageJSON(s.messageRow(r), nullptr, {}, {}); });
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ((*got)["id"], id);
    for (auto& [k, v] : c.expect.items()) EXPECT_EQ((*got)[k], v) << c.name << " key " << k;
    for (const auto& k : c.absent) EXPECT_FALSE(got->contains(k)) << c.name << " key " << k;
  }
}

// A sender can put any payload into the database. A thread holding hostile previews is read
// whole: they give no link, and only the real preview is handed to the property-list library.
TEST_F(StoreTest, AThreadWithHostilePreviewsIsReadWithoutHandingThemToTheLibrary) {
  int64_t chat = direct("+15551234567");
  const std::string url = "https://example.com/real";
  // Four hostile payloads (deeply nested, the second through the XML flag, shared, and cyclic) are
  // followed by the one real preview.
  const Bytes payloads[] = {
      testing::nestedLinkPreviewPayload("https://example.com/deep", 99998),
      testing::nestedLinkPreviewPayload("https://example.com/deep-xml", 59998, true),
      testing::sharedLinkPreviewPayload("https://example.com/shared", 40),
      testing::cyclicLinkPreviewPayload("https://example.com/cycle"),
      testing::linkPreviewPayload({url}),
  };
  // Dates rise with the index, so the real preview, added last, is the newest and comes last on
  // the oldest-first page.
  for (size_t i = 0; i < std::size(payloads); ++i) {
    fx_.addMessage({.chat = chat, .date = nanosAgo(600 - static_cast<double>(i)), .sender = "+15551234567",
                    .balloonBundleId = "com.apple.messages.URLBalloonProvider", .payload = payloads[i]});
  }
  // Only the change in the parse count across the read is checked, so earlier parses don't count;
  // exactly one parse means only the real payload reached the library.
  size_t before = testing::plistParses();
  json page = storeDecodingHere().readThread("iMessage;-;+15551234567", std::nullopt, 100, std::nullopt, 1, Visibility::all());
  EXPECT_EQ(testing::plistParses() - before, 1u);
  ASSERT_EQ(page["messages"].size(), std::size(payloads));
  for (size_t i = 0; i + 1 < std::size(payloads); ++i) EXPECT_FALSE(page["messages"][i].contains("link")) << i;
  EXPECT_EQ(page["messages"].back()["link"], url);
}

TEST(ChatStoreSchemaTest, MissingOptionalColumnsReadAsNull) {
  TempDir dir;
  // The fixture leaves out the balloon bundle and payload columns. messageColumns must put NULL in
  // their place so the same SELECT still runs and the row yields no link.
  FixtureDb fx(dir.file("chat.db"), {.balloonBundleId = false, .payloadData = false});
  int64_t chat = fx.addChat({.guid = "g", .identifier = "a@b.com", .handles = {"a@b.com"}});
  fx.addMessage({.chat = chat, .text = "x"});
  ChatStore s(fx.path(), testing::fixedNow);
  EXPECT_NE(s.messageColumns().find("NULL, NULL"), std::string::npos);
  int rows = 0;
  s.db().query("SELECT " + s.messageColumns() + " " + ChatStore::kMessageSource, {}, [&](const Row& r) {
    ++rows;
    EXPECT_FALSE(s.messageRow(r).link);
  });
  EXPECT_EQ(rows, 1);
}

TEST_F(StoreTest, ChatJSONAndLookups) {
  // The first chat's guid equals the second chat's identifier, and chatById must return the guid
  // match. "chat9" is only the tail of a guid, so it matches nothing.
  int64_t a = fx_.addChat({.guid = "shared-id", .identifier = "one", .displayName = "", .handles = {"x@y.com"}});
  int64_t b = fx_.addChat({.guid = "iMessage;+;chat9", .identifier = "shared-id", .displayName = "Team",
                           .style = FixtureDb::kGroup, .handles = {"b@b.com", "a@a.com"}});
  ChatStore s = store();
  EXPECT_EQ(s.chatById("shared-id")->rowId, a);
  EXPECT_EQ(s.chatById("chat9"), std::nullopt);
  EXPECT_EQ(s.chatById("iMessage;+;chat9")->rowId, b);
  auto chat = s.chatByRowId(b);
  ASSERT_TRUE(chat);
  // chatJSON keeps participants in the order their handles were added, not sorted, and adds name
  // only for a non-empty display name.
  EXPECT_EQ(ChatStore::chatJSON(*chat, s.participantsOf(b)),
            (json{{"chatId", "iMessage;+;chat9"}, {"group", true}, {"participants", {"b@b.com", "a@a.com"}},
                  {"service", "iMessage"}, {"name", "Team"}}));
  EXPECT_EQ(ChatStore::chatJSON(*s.chatByRowId(a), {}),
            (json{{"chatId", "shared-id"}, {"group", false}, {"participants", json::array()}, {"service", "iMessage"}}));
  // A bare MessageRow holding only a guid shows the chat keys messageJSON copies from the chat it
  // is given: group only when true, chatName only when non-empty.
  ChatStore::MessageRow m;
  m.guid = "g";
  json withChat = ChatStore::messageJSON(m, &*chat, {}, {});
  EXPECT_EQ(withChat["chatId"], "iMessage;+;chat9");
  EXPECT_EQ(withChat["group"], true);
  EXPECT_EQ(withChat["chatName"], "Team");
  auto oneToOne = s.chatByRowId(a);
  ASSERT_TRUE(oneToOne);
  json unnamed = ChatStore::messageJSON(m, &*oneToOne, {}, {});
  EXPECT_EQ(unnamed["chatId"], "shared-id");
  EXPECT_FALSE(unnamed.contains("chatName")) << "an empty display name is no name";
  EXPECT_FALSE(unnamed.contains("group")) << "a one-to-one chat carries no group key";
  EXPECT_TRUE(s.participantsOf(999).empty());
}

TEST_F(StoreTest, DirectChatsMatchByKeyNewestFirst) {
  int64_t older = direct("+15551234567");
  // This SMS chat has an unrelated identifier and writes the number differently, so it can only be
  // found through its handle's phone-number form. The group sharing the number is left out.
  int64_t newer = fx_.addChat({.guid = "SMS;-;5551234567", .identifier = "chat-xyz", .service = "SMS",
                               .handles = {"(555) 123-4567"}});
  fx_.addChat({.guid = "iMessage;+;g", .identifier = "g", .style = FixtureDb::kGroup, .handles = {"+15551234567"}});
  fx_.addMessage({.chat = older, .text = "a", .date = nanosAgo(3600)});
  fx_.addMessage({.chat = newer, .text = "b", .date = nanosAgo(60)});
  ChatStore s = store();
  // Both chats match "+1 (555) 123-4567", and the one with the newer message comes first.
  auto chats = s.directChats("+1 (555) 123-4567");
  ASSERT_EQ(chats.size(), 2u);
  EXPECT_EQ(chats[0].rowId, newer);
  EXPECT_EQ(chats[1].rowId, older);
  EXPECT_TRUE(s.directChats("+15550000000").empty());
}

TEST_F(StoreTest, ReactionsFoldOntoTheirTargets) {
  int64_t chat = fx_.addChat({.guid = "g", .identifier = "g", .style = FixtureDb::kGroup,
                              .handles = {"a@a.com", "b@b.com"}});
  // t rises by one per reaction, so of two reactions to one target the later call is always the
  // newer.
  int64_t t = nanosAgo(600);
  auto react = [&](const std::string& target, int64_t type, std::optional<std::string> by, bool fromMe = false) {
    fx_.addMessage({.chat = chat, .date = t++, .fromMe = fromMe, .sender = by, .associatedType = type,
                    .associatedGuid = target});
  };
  // 2000 loves, 2001 likes and 2003 laughs, and 3000 takes a love back. The target guid follows
  // the slash of p:N/ or the bp: prefix.
  react("p:0/AAA", 2000, "a@a.com");   // loved AAA
  react("p:0/AAA", 3000, "a@a.com");   // removed again
  react("p:1/BBB", 2001, std::nullopt);  // someone liked BBB
  react("bp:BBB", 2003, std::nullopt, true);  // me laughed at BBB
  react("p:0/BBB", 2001, "b@b.com");  // blocked below
  react("p:0/BBB", 2007, "a@a.com");  // unknown kinds are dropped
  react("p:0/BBB", 3007, "a@a.com");
  react("p:0/CCC", 2001, "a@a.com");
  react("p:0/CCC", 2000, "a@a.com");
  react("p:0/CCC", 2001, "a@a.com");  // repeat moves to the end
  // This love lies 7200 s back, before the 3600 s cutoff, so OLD gets no entry.
  fx_.addMessage({.chat = chat, .date = nanosAgo(7200), .sender = "a@a.com", .associatedType = 2000,
                  .associatedGuid = "p:0/OLD"});
  ChatStore s = store();
  auto map = s.reactions({chat}, nanosAgo(3600), {"AAA", "BBB", "CCC", "OLD"}, Visibility({}, {"b@b.com"}));
  // AAA's love was taken back, leaving nothing. CCC was liked, loved, then liked again, and ends
  // as loved then liked, because a repeat moves to the end.
  EXPECT_EQ(map["AAA"], std::vector<json>{});
  EXPECT_EQ(map["BBB"], (std::vector<json>{{{"by", "someone"}, {"kind", "liked"}}, {{"by", "me"}, {"kind", "laughed"}}}));
  EXPECT_EQ(map["CCC"], (std::vector<json>{{{"by", "a@a.com"}, {"kind", "loved"}}, {{"by", "a@a.com"}, {"kind", "liked"}}}));
  EXPECT_FALSE(map.count("OLD"));
  EXPECT_TRUE(s.reactions({}, 0, {"AAA"}, Visibility::all()).empty());
  // Only the reactions aimed at the messages asked for are read.
  EXPECT_EQ(s.reactions({chat}, nanosAgo(3600), {"BBB"}, Visibility::all()).size(), 1u);
}

TEST_F(StoreTest, OpenFailurePassesThrough) {
  try {
    // Opening a missing file must throw HelperError with code not_found; reaching ADD_FAILURE
    // means nothing was thrown.
    ChatStore s(dir_.file("none.db"), testing::fixedNow);
    ADD_FAILURE();
  } catch (const HelperError& e) {
    EXPECT_EQ(e.code(), "not_found");
  }
}

}  // namespace
}  // namespace messagesd
