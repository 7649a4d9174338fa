/*
 * Tests ChatStore's thread-level reads: the recentThreads listing, readThread paging and chat
 * merging, reactions folded within a page, the query plan behind a page, and search. Messages are
 * dated in seconds before a fixed now, often out of step with their ROWIDs. Paging walks ROWIDs
 * downward, while each page is shown in date order. The before cursor from one page is passed into
 * the next until a page comes back without one. Visibility takes an allow list, then a block list.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "tests/support/chat_store_fixture.h"

namespace messagesd {
namespace {

using nlohmann::json;
using testing::errorOf;
using testing::FixtureDb;
using testing::nanosAgo;
using testing::TempDir;

class ThreadsTest : public testing::ChatStoreTest {};

TEST_F(ThreadsTest, RecentThreadsHoldTheLimit) {
  // User i's message is 100 + i seconds old, so user0 holds the newest thread.
  for (int i = 0; i < 60; ++i) {
    int64_t chat = direct("user" + std::to_string(i) + "@x.com");
    fx_.addMessage({.chat = chat, .text = "hi", .date = nanosAgo(100 + i), .sender = "user" + std::to_string(i) + "@x.com"});
  }
  ChatStore s = store();
  // Limits are clamped to 1..50: 0 and -3 give one thread, and 80 gives 50 even though 60 threads
  // exist.
  struct Case { int limit; size_t count; } cases[] = {{0, 1}, {-3, 1}, {7, 7}, {80, 50}};
  for (const auto& c : cases) EXPECT_EQ(s.recentThreads(c.limit, 7, Visibility::all(), false).size(), c.count) << c.limit;
  auto all = s.recentThreads(50, 7, Visibility::all(), false);
  EXPECT_EQ(all.front()["participants"], json{"user0@x.com"});  // newest first
}

TEST_F(ThreadsTest, LastMessageLastDateAndUnread) {
  int64_t pic = direct("pic@x.com");
  int64_t withAttachment = fx_.addMessage({.chat = pic, .date = nanosAgo(50), .read = false, .sender = "pic@x.com"});
  fx_.addAttachment(withAttachment, {.transferName = "IMG_1.HEIC", .mime = "image/heic"});

  // Newest activity a reaction; the last ordinary message older than the window.
  int64_t reacted = direct("old@x.com");
  // Thirty days old, this message is outside the one-day window, yet the thread is still listed
  // because its reactions fall inside it.
  fx_.addMessage({.chat = reacted, .guid = "OLD", .text = "from long ago", .date = nanosAgo(30 * 86400),
                  .sender = "old@x.com"});
  fx_.addMessage({.chat = reacted, .date = nanosAgo(10), .fromMe = true, .associatedType = 2000,
                  .associatedGuid = "p:0/OLD"});
  fx_.addMessage({.chat = reacted, .date = nanosAgo(20), .read = false, .sender = "old@x.com", .associatedType = 2001,
                  .associatedGuid = "p:0/OLD"});

  // A group whose newest message is from a blocked member.
  int64_t group = fx_.addChat({.guid = "iMessage;+;g", .identifier = "g", .style = FixtureDb::kGroup,
                               .handles = {"ok@x.com", "spam@x.com"}});
  fx_.addMessage({.chat = group, .text = "visible", .date = nanosAgo(200), .sender = "ok@x.com"});
  fx_.addMessage({.chat = group, .text = "spam", .date = nanosAgo(100), .read = false, .sender = "spam@x.com"});

  // Outside the day window.
  int64_t stale = direct("stale@x.com");
  fx_.addMessage({.chat = stale, .text = "stale", .date = nanosAgo(3 * 86400), .sender = "stale@x.com"});

  ChatStore s = store();
  auto threads = s.recentThreads(10, 1, Visibility({}, {"spam@x.com"}), false);
  ASSERT_EQ(threads.size(), 3u);
  EXPECT_EQ(threads[0]["chatId"], "iMessage;-;old@x.com");
  // lastDate comes from the newest reaction, but last is the newest ordinary message, however old
  // it is.
  EXPECT_EQ(threads[0]["lastDate"], AppleTime::iso(nanosAgo(10)));
  EXPECT_EQ(threads[0]["last"]["text"], "from long ago");
  EXPECT_EQ(threads[0]["unread"], 0);  // an unread reaction is not counted
  EXPECT_EQ(threads[1]["chatId"], "iMessage;-;pic@x.com");
  // That message has only an attachment, so the last text becomes a placeholder and its
  // attachments stay null in the summary.
  EXPECT_EQ(threads[1]["last"]["text"], "[attachment]");
  EXPECT_EQ(threads[1]["last"]["attachments"], nullptr);
  EXPECT_EQ(threads[1]["unread"], 1);
  EXPECT_EQ(threads[2]["chatId"], "iMessage;+;g");
  EXPECT_EQ(threads[2]["last"]["text"], "visible");
  EXPECT_EQ(threads[2]["group"], true);
  EXPECT_EQ(threads[2]["unread"], 1);

  auto unread = s.recentThreads(10, 1, Visibility::all(), true);
  ASSERT_EQ(unread.size(), 2u);
  EXPECT_EQ(unread[0]["chatId"], "iMessage;-;pic@x.com");

  // A non-empty allow list shows only the handles it names.
  auto allowed = s.recentThreads(10, 1, Visibility({"pic@x.com"}, {}), false);
  ASSERT_EQ(allowed.size(), 1u);
  EXPECT_EQ(allowed[0]["chatId"], "iMessage;-;pic@x.com");
}

TEST_F(ThreadsTest, PagingGivesEveryMessageOnceWhenRowIdAndDateDisagree) {
  // One person, two one-to-one chats (iMessage and SMS), read as one conversation.
  int64_t imessage = direct("+15551234567");
  // Both chats belong to one number, so reading by handle merges them; messages alternate between
  // the two.
  int64_t sms = direct("+15551234567", std::nullopt, "SMS");
  std::set<int64_t> expected;
  // Message i is 100000 - 60i seconds old, so dates rise with ROWID until the late row breaks the
  // pattern.
  for (int i = 0; i < 249; ++i) {
    expected.insert(fx_.addMessage({.chat = i % 2 ? sms : imessage, .text = "m" + std::to_string(i),
                                    .date = nanosAgo(100000 - i * 60), .sender = "+15551234567"}));
  }
  // Synced later: a high ROWID with an old date.
  expected.insert(fx_.addMessage({.chat = sms, .rowId = 5000, .text = "synced late", .date = nanosAgo(200000),
                                  .sender = "+15551234567"}));
  ChatStore s = store();
  std::set<int64_t> seen;
  std::optional<int64_t> before;
  int pages = 0;
  // 250 messages at 100 per page give two full pages and a final page of 50 with no before. pages
  // counts only the pages before the last, so it ends at 2.
  for (;; ++pages) {
    // Stops a cursor that never advances from looping forever.
    ASSERT_LT(pages, 10);
    json page = s.readThread(std::nullopt, "+1 (555) 123-4567", 100, before, 30, Visibility::all());
    const auto& messages = page["messages"];
    for (size_t i = 0; i < messages.size(); ++i) {
      // Every id must be new across pages; together with the final set comparison, this proves no
      // row is repeated or lost.
      EXPECT_TRUE(seen.insert(messages[i]["id"].get<int64_t>()).second) << "twice: " << messages[i]["id"];
      if (i) {
        // ISO strings in one fixed format sort like the dates they encode, so string order checks
        // date order within a page.
        EXPECT_LE(messages[i - 1]["date"].get<std::string>(), messages[i]["date"].get<std::string>());
      }
    }
    if (!page.contains("before")) break;
    before = page["before"].get<int64_t>();
  }
  EXPECT_EQ(pages, 2);
  EXPECT_EQ(seen, expected);
}

// Three chats whose messages interleave; now and then a message synced late (a high ROWID with
// an old date). Returns the ROWIDs of the first chat's messages.
std::vector<int64_t> interleave(FixtureDb& fx, const std::vector<int64_t>& chats, int messages) {
  std::vector<int64_t> first;
  // All inserts run in one transaction, committed after the loop.
  fx.exec("BEGIN");
  for (int i = 0; i < messages; ++i) {
    // Chats take turns, so the first chat gets messages 0, 3, 6 and so on: 100 of the 300.
    int64_t chat = chats[static_cast<size_t>(i) % chats.size()];
    // Every 17th message is 80000 + i seconds old, older than all the others (which range from
    // 50000 - 60 down to 32060 s), yet it takes the next ROWID. 80299 s still lies inside a
    // one-day window.
    double ago = i % 17 == 0 ? 80000 + i : 50000 - i * 60;
    int64_t id =
        fx.addMessage({.chat = chat, .text = "m" + std::to_string(i), .date = nanosAgo(ago), .sender = "a@x.com"});
    if (chat == chats.front()) first.push_back(id);
  }
  fx.exec("COMMIT");
  return first;
}

TEST_F(ThreadsTest, APageOfOneChatWalksTheJoinTableInsteadOfSortingTheChat) {
  std::vector<int64_t> chats = {direct("a@x.com"), direct("b@x.com"), direct("c@x.com")};
  interleave(fx_, chats, 300);
  // The other indexes a Messages database keeps on the join table: the planner must not take one.
  fx_.exec("CREATE INDEX join_by_message ON chat_message_join (message_id)");
  fx_.exec("CREATE INDEX join_by_chat_date ON chat_message_join (chat_id, message_date, message_id)");
  ChatStore s = store();
  // Both shapes of the query are checked: the first page, and a later page with a cursor.
  for (bool before : {false, true}) {
    // Arguments are bound in the query's order: the chat id, the one-day cutoff, the cursor 150
    // when paging, then the limit 100.
    SqlArgs args = {chats[0], s.cutoff(1)};
    if (before) args.emplace_back(int64_t{150});
    args.emplace_back(int64_t{100});
    std::string plan;
    // Column 3 of EXPLAIN QUERY PLAN holds each step's detail text.
    s.db().query("EXPLAIN QUERY PLAN " + s.threadPageQuery(1, before), args,
                 [&](const Row& r) { plan += r.text(3).value_or("") + "\n"; });
    // No temporary sort, plus a search on chat_id (with message_id below the cursor), shows the
    // page is read in the join table's key order.
    EXPECT_EQ(plan.find("USE TEMP B-TREE FOR ORDER BY"), std::string::npos) << plan;
    EXPECT_NE(plan.find(before ? "(chat_id=? AND message_id<?)" : "(chat_id=?)"), std::string::npos) << plan;
  }
}

TEST_F(ThreadsTest, PagesOfAChatAmongInterleavedChatsHoldItsHighestRowIdsBelowTheCursor) {
  std::vector<int64_t> chats = {direct("a@x.com"), direct("b@x.com"), direct("c@x.com")};
  std::vector<int64_t> ids = interleave(fx_, chats, 300);
  // Sorted highest ROWID first, each page should hold the next seven of these.
  std::sort(ids.rbegin(), ids.rend());
  ChatStore s = store();
  std::optional<int64_t> before;
  size_t taken = 0;
  for (int pages = 0;; ++pages) {
    ASSERT_LT(pages, 20);
    // Seven per page over 100 messages gives 14 full pages and a last one of 2.
    json page = s.readThread("iMessage;-;a@x.com", std::nullopt, 7, before, 1, Visibility::all());
    std::vector<int64_t> expected(ids.begin() + static_cast<long>(taken),
                                  ids.begin() + static_cast<long>(std::min(ids.size(), taken + 7)));
    std::vector<int64_t> got;
    std::vector<std::string> dates;
    for (const auto& m : page["messages"]) {
      got.push_back(m["id"].get<int64_t>());
      dates.push_back(m["date"].get<std::string>());
    }
    // Within a page the order is by date, which moves late-synced rows forward, so ROWIDs are
    // compared only after sorting.
    EXPECT_TRUE(std::is_sorted(dates.begin(), dates.end())) << "page " << pages;
    std::sort(got.rbegin(), got.rend());
    EXPECT_EQ(got, expected) << "page " << pages;
    taken += expected.size();
    if (!page.contains("before")) break;
    // The cursor is the lowest ROWID on the page, and the next page starts below it.
    EXPECT_EQ(page["before"], expected.back());
    before = page["before"].get<int64_t>();
  }
  EXPECT_EQ(taken, ids.size());
}

TEST_F(ThreadsTest, AJoinTableHoldingIdsAsTextKeepsPagesInRowIdOrder) {
  // Declared without integer affinity, the join table keeps the ids as text, which sorts "9"
  // above "12": only the message's own ROWID orders the page then.
  fx_.exec("DROP TABLE chat_message_join");
  fx_.exec("CREATE TABLE chat_message_join (chat_id INTEGER, message_id TEXT, message_date INTEGER DEFAULT 0, "
           "PRIMARY KEY (chat_id, message_id))");
  int64_t chat = direct("a@x.com");
  // Dates rise with ROWID here, so date order cannot hide a wrong pick; only text order of the ids
  // could.
  for (int i = 0; i < 12; ++i) {
    fx_.addMessage({.chat = chat, .text = "m" + std::to_string(i), .date = nanosAgo(1000 - i), .sender = "a@x.com"});
  }
  ChatStore s = store();
  json page = s.readThread("iMessage;-;a@x.com", std::nullopt, 3, std::nullopt, 1, Visibility::all());
  std::vector<int64_t> got;
  for (const auto& m : page["messages"]) got.push_back(m["id"].get<int64_t>());
  EXPECT_EQ(got, (std::vector<int64_t>{10, 11, 12}));
  EXPECT_EQ(page["before"], 10);
}

TEST_F(ThreadsTest, ReadThreadDescribesTheNewestChatAndMergesParticipants) {
  int64_t older = direct("+15551234567");
  // The SMS chat holds the newer message, so its guid names the thread, and its handle is listed
  // before the older chat's.
  int64_t newer = fx_.addChat({.guid = "SMS;-;+15551234567", .identifier = "+15551234567", .service = "SMS",
                               .handles = {"(555) 123-4567"}});
  fx_.addMessage({.chat = older, .text = "first", .date = nanosAgo(300), .sender = "+15551234567"});
  fx_.addMessage({.chat = newer, .text = "second", .date = nanosAgo(200), .fromMe = true});
  ChatStore s = store();
  // The number without its country code still matches both chats.
  json t = s.readThread(std::nullopt, "5551234567", 10, std::nullopt, 1, Visibility::all());
  EXPECT_EQ(t["chatId"], "SMS;-;+15551234567");
  EXPECT_EQ(t["participants"], (json{"(555) 123-4567", "+15551234567"}));
  ASSERT_EQ(t["messages"].size(), 2u);
  EXPECT_EQ(t["messages"][0]["text"], "first");
  EXPECT_EQ(t["messages"][1]["text"], "second");
  EXPECT_FALSE(t.contains("before"));
  // chatId wins over handle; an empty chatId counts as absent.
  EXPECT_EQ(s.readThread("iMessage;-;+15551234567", "nobody@x.com", 10, std::nullopt, 1, Visibility::all())["chatId"],
            "iMessage;-;+15551234567");
  EXPECT_EQ(s.readThread("", "+15551234567", 10, std::nullopt, 1, Visibility::all())["chatId"], "SMS;-;+15551234567");
  // A page that is full names its lowest ROWID as the next cursor.
  json one = s.readThread(std::nullopt, "+15551234567", 1, std::nullopt, 1, Visibility::all());
  ASSERT_EQ(one["messages"].size(), 1u);
  EXPECT_EQ(one["before"], one["messages"][0]["id"]);
}

TEST_F(ThreadsTest, ReadThreadErrors) {
  int64_t chat = direct("a@x.com");
  fx_.addMessage({.chat = chat, .text = "x", .date = nanosAgo(10), .sender = "a@x.com"});
  ChatStore s = store();
  // errorOf gives "code: message". A handle typed in another case is still hidden by the block
  // list, and empty strings count as missing.
  struct Case { std::optional<std::string> chatId, handle; Visibility v; std::string error; } cases[] = {
      {"nope", std::nullopt, Visibility::all(), "not_found: no chat nope"},
      {std::nullopt, "b@x.com", Visibility::all(), "not_found: no conversation with b@x.com"},
      {std::nullopt, "A@x.com", Visibility({}, {"a@x.com"}), "not_found: that conversation is hidden by the allow/block lists"},
      {"", "", Visibility::all(), "bad_request: give chatId or handle"},
      {std::nullopt, std::nullopt, Visibility::all(), "bad_request: give chatId or handle"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf([&] { s.readThread(c.chatId, c.handle, 10, std::nullopt, 1, c.v); }), c.error);
  }
}

TEST_F(ThreadsTest, ReadThreadFoldsReactionsAndListsAttachments) {
  int64_t chat = fx_.addChat({.guid = "iMessage;+;g", .identifier = "g", .style = FixtureDb::kGroup,
                              .handles = {"a@x.com", "b@x.com"}});
  // T1 and T2 are ordinary messages; the later rows are reactions aimed at them.
  fx_.addMessage({.chat = chat, .guid = "T1", .text = "target", .date = nanosAgo(600), .sender = "a@x.com"});
  int64_t photo = fx_.addMessage({.chat = chat, .guid = "T2", .date = nanosAgo(500), .fromMe = true});
  fx_.addAttachment(photo, {.transferName = "a.jpg", .mime = "image/jpeg", .totalBytes = 12});
  fx_.addMessage({.chat = chat, .date = nanosAgo(400), .sender = "b@x.com", .associatedType = 2000,
                  .associatedGuid = "p:0/T1"});
  fx_.addMessage({.chat = chat, .date = nanosAgo(300), .sender = "b@x.com", .associatedType = 3000,
                  .associatedGuid = "p:0/T1"});
  // With no sender and not from me, this reaction shows as someone.
  fx_.addMessage({.chat = chat, .date = nanosAgo(200), .associatedType = 2001, .associatedGuid = "p:0/T2"});
  // bp: aims at T1 just as p:0/ does.
  fx_.addMessage({.chat = chat, .date = nanosAgo(100), .fromMe = true, .associatedType = 2003,
                  .associatedGuid = "bp:T1"});
  fx_.addMessage({.chat = chat, .text = "blocked", .date = nanosAgo(50), .sender = "b@x.com"});
  ChatStore s = store();
  json t = s.readThread("iMessage;+;g", std::nullopt, 10, std::nullopt, 1, Visibility({}, {"x@blocked.com", "b@x.com"}));
  // Reactions are folded rather than listed, and b's own message is hidden, leaving only T1 and
  // T2.
  ASSERT_EQ(t["messages"].size(), 2u);
  EXPECT_EQ(t["messages"][0]["reactions"], (json{{{"by", "me"}, {"kind", "laughed"}}}));
  EXPECT_EQ(t["messages"][1]["reactions"], (json{{{"by", "someone"}, {"kind", "liked"}}}));
  // Attachments are numbered from 1, and this one is not local.
  EXPECT_EQ(t["messages"][1]["attachments"],
            (json{{{"index", 1}, {"name", "a.jpg"}, {"kind", "image"}, {"local", false}, {"type", "image/jpeg"},
                   {"bytes", 12}}}));
}

TEST_F(ThreadsTest, ReactionsAreReadFromTheOldestListedMessageOnward) {
  int64_t chat = direct("a@x.com");
  // Turns seconds before now into seconds since 2001, the seconds form of a date.
  auto secondsAgo = [](double ago) { return static_cast<int64_t>(testing::kNowUnix - ago - 978307200.0); };
  fx_.addMessage({.chat = chat, .guid = "M1", .text = "older", .date = nanosAgo(600), .sender = "a@x.com"});
  // Stored in seconds: the reaction window must still start at this message, not at 2001.
  fx_.addMessage({.chat = chat, .guid = "M2", .text = "newer", .date = secondsAgo(300), .sender = "a@x.com"});
  // The love of M2 is 400 s old, older than M2 itself at 300 s.
  fx_.addMessage({.chat = chat, .date = nanosAgo(400), .fromMe = true, .associatedType = 2000,
                  .associatedGuid = "p:0/M2"});
  fx_.addMessage({.chat = chat, .date = nanosAgo(100), .fromMe = true, .associatedType = 2001,
                  .associatedGuid = "p:0/M1"});
  ChatStore s = store();
  // A page of one holds only M2, and its reaction window starts at M2, so the older love is not
  // read. If M2's seconds were read as nanoseconds, the window would start near 2001 and the love
  // would appear.
  json newest = s.readThread("iMessage;-;a@x.com", std::nullopt, 1, std::nullopt, 1, Visibility::all());
  ASSERT_EQ(newest["messages"].size(), 1u);
  EXPECT_EQ(newest["messages"][0]["guid"], "M2");
  EXPECT_FALSE(newest["messages"][0].contains("reactions")) << "a reaction older than the page is not read";

  // Now M1, 600 s old, opens the window, and both reactions fall inside it.
  json both = s.readThread("iMessage;-;a@x.com", std::nullopt, 2, std::nullopt, 1, Visibility::all());
  ASSERT_EQ(both["messages"].size(), 2u);
  EXPECT_EQ(both["messages"][0]["reactions"], (json{{{"by", "me"}, {"kind", "liked"}}}));
  EXPECT_EQ(both["messages"][1]["reactions"], (json{{{"by", "me"}, {"kind", "loved"}}}));
}

TEST_F(ThreadsTest, SearchFoldsCaseAndDiacritics) {
  int64_t chat = direct("a@x.com");
  int64_t hidden = direct("hidden@x.com");
  auto add = [&](int64_t c, const std::string& text, int ago, std::optional<std::string> from = "a@x.com") {
    return fx_.addMessage({.chat = c, .text = text, .date = nanosAgo(ago), .sender = from});
  };
  int64_t accented = add(chat, "Caf\xC3\xA9 at nine?", 100);
  int64_t upper = add(chat, "CAFE closed", 90);
  int64_t decomposed = add(chat, "cafe\xCC\x81 again", 80);
  add(chat, "coffee", 70);
  add(hidden, "cafe in a hidden chat", 10);
  add(chat, "cafe from a blocked sender", 5, "spam@x.com");
  int64_t percent = add(chat, "50% off", 60);
  add(chat, "500 off", 50);
  int64_t underscore = add(chat, "a_b", 40);
  add(chat, "axb", 30);
  add(chat, "old cafe", 3 * 86400);
  ChatStore s = store();
  Visibility v({}, {"hidden@x.com", "spam@x.com"});
  auto ids = [](const std::vector<json>& results) {
    std::vector<int64_t> out;
    for (const auto& r : results) out.push_back(r["id"].get<int64_t>());
    return out;
  };
  // Precomposed, upper-case and decomposed spellings all match, newest first. The words coffee,
  // the hidden chat, the blocked sender and the 3-day-old row do not.
  EXPECT_EQ(ids(s.search(" cafe ", 1, 50, v)), (std::vector<int64_t>{decomposed, upper, accented}));
  EXPECT_EQ(ids(s.search("CAF\xC3\x89", 1, 50, v)), (std::vector<int64_t>{decomposed, upper, accented}));
  // A limit of 2 keeps the two newest hits.
  EXPECT_EQ(ids(s.search("cafe", 1, 2, v)), (std::vector<int64_t>{decomposed, upper}));
  // % and _ are matched literally: 0% misses "500 off", and a_b misses "axb".
  EXPECT_EQ(ids(s.search("0%", 1, 50, v)), std::vector<int64_t>{percent});
  EXPECT_EQ(ids(s.search("a_b", 1, 50, v)), std::vector<int64_t>{underscore});
  auto hit = s.search("closed", 1, 50, v);
  ASSERT_EQ(hit.size(), 1u);
  EXPECT_EQ(hit[0]["chatId"], "iMessage;-;a@x.com");
  EXPECT_FALSE(hit[0].contains("group"));
  // Each of these is under two characters after trimming, however many bytes it takes.
  for (std::string tooShort : {" a ", "e\xCC\x81", "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9", ""}) {
    EXPECT_EQ(errorOf([&] { s.search(tooShort, 1, 50, v); }), "bad_request: search for at least 2 characters");
  }
  // Two e-plus-accent pairs make two characters, which is enough; errorOf returns ok when nothing
  // throws.
  EXPECT_EQ(errorOf([&] { s.search("e\xCC\x81" "e\xCC\x81", 1, 50, v); }), "ok");
}

}  // namespace
}  // namespace messagesd
