// Reactions of a thread page: only those aimed at the page's messages are read, and each of them
// gets exactly what folding every reaction of the window onto its target gives it.
#include <gtest/gtest.h>

#include <time.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/support/chat_store_fixture.h"
#include "tests/support/resident_peak.h"

namespace messagesd {
namespace {

using nlohmann::json;
using testing::FixtureDb;
using testing::nanosAgo;
using testing::TempDir;
using Folded = std::map<std::string, std::vector<json>>;

// The reference: every reaction of the chats since `since` read, sorted and folded onto its
// target, whatever the target.
Folded foldEveryReaction(SQLiteDB& db, const std::vector<int64_t>& chats, int64_t since, const Visibility& visibility) {
  static const std::map<int64_t, std::string> kinds = {
      {2000, "loved"}, {2001, "liked"}, {2002, "disliked"}, {2003, "laughed"},
      {2004, "emphasized"}, {2005, "questioned"}, {2006, "reacted"},
  };
  std::string marks;
  for (size_t i = 0; i < chats.size(); ++i) marks += i ? ",?" : "?";
  SqlArgs args(chats.begin(), chats.end());
  args.emplace_back(since);
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> folded;
  db.query(std::string("SELECT m.associated_message_guid, m.associated_message_type, m.is_from_me, h.id\n") +
               ChatStore::kMessageSource + "\nWHERE cmj.chat_id IN (" + marks +
               ") AND m.associated_message_type BETWEEN 2000 AND 3999 AND " + kDateExpr +
               " >= ?\nORDER BY m.date, m.ROWID",
           args, [&](const Row& r) {
             auto associated = r.text(0);
             if (!associated) return;
             std::vector<std::string> pieces;
             size_t at = 0;
             while (at <= associated->size()) {
               size_t slash = std::min(associated->find('/', at), associated->size());
               if (slash > at) pieces.push_back(associated->substr(at, slash - at));
               at = slash + 1;
             }
             std::string target = pieces.empty() ? *associated : pieces.back();
             if (target.starts_with("bp:")) target.erase(0, 3);
             std::string by = r.integer(2) != 0 ? "me" : r.text(3).value_or("someone");
             if (by != "me" && visibility.blocks(by)) return;
             int64_t type = r.integer(1);
             auto kind = kinds.find(type < 3000 ? type : type - 1000);
             if (kind == kinds.end()) return;
             auto& list = folded[target];
             std::erase_if(list, [&](const auto& e) { return e.first == by && e.second == kind->second; });
             if (type < 3000) list.emplace_back(by, kind->second);
           });
  Folded out;
  for (auto& [target, list] : folded) {
    auto& entries = out[target];
    for (auto& [by, kind] : list) entries.push_back({{"by", by}, {"kind", kind}});
  }
  return out;
}

// The part of `all` whose targets are in `targets`.
Folded only(const Folded& all, const std::set<std::string, std::less<>>& targets) {
  Folded out;
  for (const auto& [target, list] : all) {
    if (targets.contains(target)) out.emplace(target, list);
  }
  return out;
}

struct Reaction {
  std::optional<std::string> associated;
  int64_t type = 2000;
  std::optional<std::string> sender;  // none: no handle ("someone")
  bool fromMe = false;
  std::vector<int64_t> chats;
  int64_t date = 0;
};

class ReactionsTest : public testing::ChatStoreTest {
 protected:
  // Two one-to-one chats with a@x.com, read as one conversation, and a chat with someone else.
  ReactionsTest()
      : a_(direct("a@x.com")),
        b_(fx_.addChat({.guid = "SMS;-;a@x.com", .identifier = "a@x.com", .service = "SMS", .handles = {"a@x.com"}})),
        c_(direct("c@x.com")) {}

  // The page's messages, oldest first, alternately in both chats of the conversation.
  void addPage() {
    fx_.exec("PRAGMA synchronous = OFF");
    for (size_t i = 0; i < kPage.size(); ++i) {
      fx_.addMessage({.chat = i % 2 ? b_ : a_, .guid = kPage[i], .text = "m" + std::to_string(i),
                      .date = kOldest + static_cast<int64_t>(i) * 1000, .sender = "a@x.com"});
    }
  }

  void add(const Reaction& r) {
    int64_t id = fx_.addMessage({.chat = r.chats.empty() ? 0 : r.chats.front(), .date = r.date, .fromMe = r.fromMe,
                                 .sender = r.sender, .associatedType = r.type, .associatedGuid = r.associated});
    for (size_t i = 1; i < r.chats.size(); ++i) fx_.joinChat(id, r.chats[i]);
  }

  // Reads the conversation's page and checks each message against the reference, and the store's
  // folding of `targets` against the reference's; returns how many page messages have reactions.
  size_t expectSameAsFoldingEverything(const std::set<std::string, std::less<>>& targets) {
    const Visibility visibility({}, {"blocked@x.com"});
    ChatStore s = store();
    json page = s.readThread(std::nullopt, "a@x.com", 100, std::nullopt, 1, visibility);
    Folded reference = foldEveryReaction(s.db(), {a_, b_}, kOldest, visibility);
    EXPECT_EQ(page["messages"].size(), kPage.size());
    size_t withReactions = 0;
    for (const auto& m : page["messages"]) {
      auto expected = reference.find(m["guid"].get<std::string>());
      json want = expected == reference.end() || expected->second.empty() ? json() : json(expected->second);
      json got = m.contains("reactions") ? m["reactions"] : json();
      EXPECT_EQ(got, want) << "message " << m["guid"].dump();
      if (!got.is_null()) ++withReactions;
    }
    EXPECT_EQ(s.reactions({a_, b_}, kOldest, targets, visibility), only(reference, targets));
    return withReactions;
  }

  static inline const std::vector<std::string> kPage = {"G1", "G2", "G3", "G4", "", "///", "bp:G9", "\xFF", "G5"};
  const int64_t kOldest = nanosAgo(5000);
  int64_t a_, b_, c_;
};

TEST_F(ReactionsTest, EachPageMessageGetsWhatFoldingEveryReactionGaveIt) {
  addPage();
  int64_t t = nanosAgo(4000);
  auto secondsAgo = [](double ago) { return static_cast<int64_t>(testing::kNowUnix - ago - 978307200.0); };
  const std::vector<Reaction> reactions = {
      {"p:0/G1", 2000, "a@x.com", false, {a_}, t++},
      {"p:0/G1", 3000, "a@x.com", false, {a_}, t++},  // taken back
      {"bp:G1", 2001, std::nullopt, true, {b_}, t++},  // from the other chat of the conversation
      {"p:0/G1", 2002, "a@x.com", false, {a_}, nanosAgo(6000)},  // older than the page
      {"p:0/G1", 2003, "a@x.com", false, {c_}, t++},  // in a chat that is not read
      {"p:3/G2", 2002, std::nullopt, false, {a_}, t++},
      {"x/y/G2", 2003, "a@x.com", false, {a_}, t++},
      {"G2/", 2004, "a@x.com", false, {a_}, t++},
      {"//G2//", 2005, "a@x.com", false, {a_, b_}, t++},  // one message in both chats
      {"p:0/bp:G2", 2006, "a@x.com", false, {a_}, t++},
      {"G2", 2000, "blocked@x.com", false, {a_}, t++},
      {"p:0/G3", 2001, "a@x.com", false, {a_}, t++},
      {"p:0/G3", 2000, "a@x.com", false, {a_}, t++},
      {"p:0/G3", 2001, "a@x.com", false, {a_}, t++},  // the repeat moves to the end
      {"p:0/G3", 2007, "a@x.com", false, {a_}, t++},
      {"p:0/G3", 3007, "a@x.com", false, {a_}, t++},
      {"p:0/G3", 2500, "a@x.com", false, {a_}, t++},
      {std::nullopt, 2000, "a@x.com", false, {a_}, t++},
      // Ordered by the stored date: a date in seconds comes before every date in nanoseconds.
      {"p:0/G4", 2000, "a@x.com", false, {a_}, t++},
      {"p:0/G4", 3000, "a@x.com", false, {a_}, secondsAgo(10)},
      {"p:1/G4", 2001, "a@x.com", false, {a_}, t},  // the same date: ROWID order
      {"p:1/G4", 3001, "a@x.com", false, {a_}, t++},
      {"", 2000, "a@x.com", false, {a_}, t++},
      {"bp:", 2001, "a@x.com", false, {a_}, t++},
      {"x/bp:/", 2002, "a@x.com", false, {a_}, t++},
      {"///", 2003, "a@x.com", false, {a_}, t++},
      {"bp:bp:G9", 2004, "a@x.com", false, {a_}, t++},
      {"bp:G9", 2005, "a@x.com", false, {a_}, t++},  // aimed at G9, not on the page
      {"\xFF", 2000, "a@x.com", false, {a_}, t++},
      {"p:0/\xEF\xBF\xBD", 2001, "a@x.com", false, {a_}, t++},  // U+FFFD, as the broken byte reads
      {"p:0/made-up", 2000, "a@x.com", false, {a_}, t++},
  };
  fx_.exec("BEGIN");
  for (const auto& r : reactions) add(r);
  fx_.exec("COMMIT");
  EXPECT_EQ(expectSameAsFoldingEverything({"G1", "G2", "G3", "G4", "", "///", "bp:G9", "G9", "made-up"}), 8u);

  // Spot checks of what the reference gives, so that agreeing with it means something.
  ChatStore s = store();
  json page = s.readThread(std::nullopt, "a@x.com", 100, std::nullopt, 1, Visibility({}, {"blocked@x.com"}));
  std::map<std::string, json> byGuid;
  for (const auto& m : page["messages"]) byGuid[m["guid"]] = m.value("reactions", json());
  EXPECT_EQ(byGuid["G1"], (json{{{"by", "me"}, {"kind", "liked"}}}));
  EXPECT_EQ(byGuid["G2"].size(), 5u);
  EXPECT_EQ(byGuid["G3"], (json{{{"by", "a@x.com"}, {"kind", "loved"}}, {{"by", "a@x.com"}, {"kind", "liked"}}}));
  EXPECT_EQ(byGuid["G4"], (json{{{"by", "a@x.com"}, {"kind", "loved"}}}));
  EXPECT_EQ(byGuid[""].size(), 3u);
  EXPECT_EQ(byGuid["\xEF\xBF\xBD"].size(), 2u);
  EXPECT_TRUE(byGuid["G5"].is_null());
}

TEST_F(ReactionsTest, RandomReactionsFoldAsFoldingEveryReactionDoes) {
  addPage();
  std::mt19937 random(25);
  auto pick = [&](const auto& list) { return list[random() % list.size()]; };
  const std::vector<std::string> prefixes = {"", "", "p:0/", "p:1/", "p:12/", "bp:", "x/y/", "/", "p:0/bp:"};
  const std::vector<std::string> cores = {"G1", "G2", "G3", "G4", "G5", "", "bp:", "bp:G9", "G9", "made-up", "\xFF"};
  const std::vector<std::string> suffixes = {"", "", "", "/", "//"};
  const std::vector<int64_t> types = {2000, 2001, 2002, 2003, 2004, 2005, 2006, 2007,
                                      3000, 3001, 3002, 3003, 3006, 3007, 2500};
  const std::vector<std::optional<std::string>> senders = {"a@x.com", "a@x.com", "d@x.com", "blocked@x.com",
                                                           std::nullopt};
  const std::vector<std::vector<int64_t>> chats = {{a_}, {a_}, {b_}, {c_}, {a_, b_}};
  int64_t last = 0;
  fx_.exec("BEGIN");
  for (int i = 0; i < 600; ++i) {
    Reaction r{.associated = std::nullopt, .type = pick(types), .sender = pick(senders), .fromMe = random() % 5 == 0, .chats = pick(chats)};
    if (random() % 30) r.associated = pick(prefixes) + pick(cores) + pick(suffixes);
    // Mostly within the page's window, some before it; now and then stored in seconds, or at the
    // date of the reaction before.
    r.date = nanosAgo(6000 - static_cast<double>(random() % 5000));
    if (random() % 8 == 0) r.date /= 1000000000;
    if (random() % 10 == 0) r.date = last;
    last = r.date;
    add(r);
  }
  fx_.exec("COMMIT");
  EXPECT_GE(expectSameAsFoldingEverything({"G1", "G2", "G3", "G5", "", "bp:G9", "G9", "\xEF\xBF\xBD"}), 5u);
}

double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A chat with one message and `tapbacks` reactions aimed at messages that are not there.
void fillWithMadeUpTargets(const std::string& path, int tapbacks) {
  FixtureDb fx(path);
  fx.exec("PRAGMA synchronous = OFF");
  int64_t chat = fx.addChat({.guid = "iMessage;-;a@x.com", .identifier = "a@x.com", .handles = {"a@x.com"}});
  fx.addMessage({.chat = chat, .guid = "real", .text = "hi", .date = nanosAgo(100000), .sender = "a@x.com"});
  int64_t handle = fx.handle("a@x.com");
  fx.exec("BEGIN");
  fx.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(tapbacks) +
          ") INSERT INTO message (guid, handle_id, date, associated_message_guid, associated_message_type) "
          "SELECT 'tapback-' || i, " + std::to_string(handle) + ", " + std::to_string(nanosAgo(50000)) +
          " + i, 'p:0/made-up-' || i, 2000 + i % 7 FROM n");
  fx.exec("INSERT INTO chat_message_join (chat_id, message_id) SELECT " + std::to_string(chat) +
          ", ROWID FROM message WHERE associated_message_type != 0");
  fx.exec("COMMIT");
}

TEST(ReactionsCostTest, TapbacksAimedAtMadeUpMessagesCostAPageNoMemoryAndAFractionOfFoldingThemAll) {
  TempDir dir;
  const std::string small = dir.file("small.db"), big = dir.file("big.db");
  fillWithMadeUpTargets(small, 2000);
  fillWithMadeUpTargets(big, 100000);
  auto rise = [](const std::string& path) {
    return testing::residentPeakRise([&] {
      ChatStore s(path, testing::fixedNow);
      json t = s.readThread("iMessage;-;a@x.com", std::nullopt, 1, std::nullopt, 2, Visibility::all());
      if (t["messages"].size() != 1 || t["messages"][0].contains("reactions")) throw std::runtime_error("wrong page");
    });
  };
  int64_t smallRise = rise(small);
  int64_t bigRise = rise(big);
  // Folding every one of them took 72 MB.
  EXPECT_LT(bigRise, 2 * smallRise + (16 << 20)) << smallRise << " then " << bigRise;

  // Each reaction of the window is still looked at (its target is the last piece of a text, which
  // no index answers), but only those aimed at the page are sorted and folded.
  ChatStore s(big, testing::fixedNow);
  const int64_t since = nanosAgo(100000);
  double start = threadCpuSeconds();
  Folded page = s.reactions({1}, since, {"real"}, Visibility::all());
  double asked = threadCpuSeconds() - start;
  start = threadCpuSeconds();
  Folded every = foldEveryReaction(s.db(), {1}, since, Visibility::all());
  double all = threadCpuSeconds() - start;
  EXPECT_TRUE(page.empty());
  EXPECT_EQ(every.size(), 100000u);
  EXPECT_LT(asked, all / 2) << asked << " s against " << all << " s";
}

}  // namespace
}  // namespace messagesd
