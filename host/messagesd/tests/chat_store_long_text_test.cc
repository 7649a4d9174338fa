// Message texts and attributed bodies of any length: a read takes only their first bytes and
// shows what the whole value shows whenever those bytes hold more than the cut keeps.
#include <gtest/gtest.h>

#include "base/text.h"
#include "store/typedstream.h"
#include "tests/support/attachment_fixtures.h"
#include "tests/support/chat_store_fixture.h"
#include "tests/support/resident_peak.h"

namespace messagesd {
namespace {

using testing_support::repeat;
using nlohmann::json;
using testing::Bytes;
using testing::FixtureDb;
using testing::nanosAgo;
using testing::TempDir;

constexpr size_t kBound = Caps::textReadBytes;
const std::string kEllipsis(text::kEllipsis);
// One character each.
const std::string kFamily = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
const std::string kAcuteE = "e" + [] {
  std::string marks;
  for (int i = 0; i < 20; ++i) marks += "\xCC\x81";  // U+0301
  return marks;
}();  // 41 bytes

// What a message shows of a text column read whole: the tidy-up and the cut applied to all of it.
std::optional<std::string> shownWhole(const std::string& raw) {
  auto t = text::cleanText(text::repairUtf8(raw));
  if (!t) return std::nullopt;
  return text::limitCharacters(*t, Caps::textChars);
}

// The same of an attributed body read whole.
std::optional<std::string> shownWhole(const Bytes& body) {
  auto t = text::cleanText(Typedstream::text(body));
  if (!t) return std::nullopt;
  return text::limitCharacters(*t, Caps::textChars);
}

std::optional<std::string> textOf(const json& message) {
  if (!message.contains("text")) return std::nullopt;
  return message["text"].get<std::string>();
}

class LongTextTest : public testing::ChatStoreTest {
 protected:
  // A chat whose one message holds `raw` in its text column, or in its attributed body with no
  // text; returns the chat's guid.
  std::string chatWith(const std::string& raw, bool inBody) {
    std::string handle = "p" + std::to_string(++chats_) + "@x.com";
    int64_t chat = direct(handle);
    FixtureDb::Message m{.chat = chat, .date = nanosAgo(100), .sender = handle};
    if (inBody) {
      m.attributedBody = testing::typedstreamBody(raw);
    } else {
      m.text = raw;
    }
    fx_.addMessage(m);
    return "iMessage;-;" + handle;
  }

  json onlyMessage(ChatStore& s, const std::string& chatId) {
    json t = s.readThread(chatId, std::nullopt, 10, std::nullopt, 1, Visibility::all());
    EXPECT_EQ(t["messages"].size(), 1u);
    return t["messages"].empty() ? json::object() : t["messages"][0];
  }

  int chats_ = 0;
};

TEST_F(LongTextTest, AValueWhoseBytesReadHoldMoreThanTheCutShowsWhatTheWholeValueShows) {
  struct Case {
    const char* name;
    std::string raw;
    bool inBody;
  } cases[] = {
      {"a short text", "  hi there\xEF\xBF\xBC ", false},
      {"a text of exactly the bound, its one word at the end", std::string(kBound - 5, ' ') + "hello", false},
      {"a text one byte over the bound", std::string(kBound + 1, 'a'), false},
      {"a character cut by the bound", std::string(kBound - 2, 'a') + "\xF0\x9F\x98\x80" "bbb", false},
      {"placeholders, white space and broken bytes first",
       repeat("\xEF\xBF\xBC \xFF\n\xEF\xBF\xBD", 10000) + repeat(kFamily, 5000) + std::string(200000, 'x'), false},
      {"characters of 41 bytes", repeat(kAcuteE, 7000), false},
      {"a broken byte after every letter", repeat("a\xFF", 200000), false},
      {"an attributed body one byte over the bound", std::string(kBound + 1, 'a'), true},
      {"an attributed body cut inside a character", std::string(kBound - 100, 'a') + repeat("\xC3\xA9", 200), true},
      {"an attributed body of long characters", repeat(kFamily, 20000), true},
  };
  std::vector<std::string> chats;
  for (const auto& c : cases) chats.push_back(chatWith(c.raw, c.inBody));
  ChatStore s = store();
  for (size_t i = 0; i < chats.size(); ++i) {
    const auto& c = cases[i];
    auto expected = c.inBody ? shownWhole(testing::typedstreamBody(c.raw)) : shownWhole(c.raw);
    ASSERT_TRUE(expected) << c.name;
    auto got = textOf(onlyMessage(s, chats[i]));
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(text::characterCount(*got), text::characterCount(*expected)) << c.name;
    EXPECT_TRUE(*got == *expected) << c.name;
  }
}

TEST_F(LongTextTest, ALongerValueWhoseBytesReadHoldLittleShowsOnlyThose) {
  std::string blank = chatWith(std::string(kBound, ' ') + "hello", false);
  std::string word = chatWith("hello" + std::string(kBound, ' '), false);
  int64_t voice = direct("voice@x.com");
  fx_.addMessage({.chat = voice,
                  .attributedBody = testing::typedstreamBodyWithAttribute(std::string(kBound, 'a'),
                                                                          "IMAudioTranscription", "spoken words"),
                  .date = nanosAgo(100), .sender = "voice@x.com"});
  ChatStore s = store();
  // White space alone in the bytes read: no text, though the whole value shows "hello".
  EXPECT_FALSE(onlyMessage(s, blank).contains("text"));
  // A value that goes on past the bytes read counts as cut, though the whole shows "hello".
  EXPECT_EQ(textOf(onlyMessage(s, word)), "hello" + kEllipsis);
  // An attribute past the bytes read is not seen.
  json m = onlyMessage(s, "iMessage;-;voice@x.com");
  EXPECT_EQ(textOf(m), std::string(Caps::textChars - 1, 'a') + kEllipsis);
  EXPECT_FALSE(m.contains("transcript"));
}

// Every read of a message row goes the same way: thread pages, the last message of
// threads.recent and search results cost no more for a 200 MiB text than for a 40 KiB one.
TEST(LongTextMemoryTest, ReadsOfA200MiBTextTakeNoMoreMemoryThanReadsOfA40KiBOne) {
  struct Db {
    TempDir dir;
    std::string path = dir.file("chat.db");
  };
  auto fill = [](const std::string& path, size_t bytes) {
    FixtureDb fx(path);
    fx.exec("PRAGMA synchronous = OFF");
    for (std::string who : {"text", "body"}) {
      std::string handle = who + "@x.com";
      int64_t chat = fx.addChat({.guid = "iMessage;-;" + handle, .identifier = handle, .handles = {handle}});
      fx.addMessage({.chat = chat, .text = "a needle", .date = nanosAgo(200), .sender = handle});
      // A guid of its own spares the fixture rewriting the long row to set one.
      FixtureDb::Message m{.chat = chat, .guid = "long-" + who, .date = nanosAgo(100), .sender = handle};
      if (who == "text") {
        m.text = std::string(bytes, 'a');
      } else {
        m.attributedBody = testing::typedstreamBody(std::string(bytes, 'a'));
      }
      fx.addMessage(m);
    }
  };
  Db small, big;
  fill(small.path, 40u << 10);
  fill(big.path, 200u << 20);
  const std::string cut = std::string(Caps::textChars - 1, 'a') + kEllipsis;
  struct Op {
    const char* name;
    std::function<void(ChatStore&)> run;
  } ops[] = {
      {"thread.read of a long text", [&](ChatStore& s) {
         json t = s.readThread("iMessage;-;text@x.com", std::nullopt, 10, std::nullopt, 1, Visibility::all());
         if (t["messages"].back()["text"] != cut) throw std::runtime_error("wrong text");
       }},
      {"thread.read of a long attributed body", [&](ChatStore& s) {
         json t = s.readThread("iMessage;-;body@x.com", std::nullopt, 10, std::nullopt, 1, Visibility::all());
         if (t["messages"].back()["text"] != cut) throw std::runtime_error("wrong text");
       }},
      {"threads.recent", [&](ChatStore& s) {
         auto threads = s.recentThreads(10, 1, Visibility::all(), false);
         for (const auto& t : threads) {
           if (t["last"]["text"] != cut) throw std::runtime_error("wrong last text");
         }
       }},
      {"search", [&](ChatStore& s) {
         if (s.search("needle", 1, 10, Visibility::all()).size() != 2) throw std::runtime_error("wrong results");
       }},
  };
  for (const auto& op : ops) {
    auto rise = [&](const std::string& path) {
      return testing::residentPeakRise([&] {
        ChatStore s(path, testing::fixedNow);
        op.run(s);
      });
    };
    int64_t smallRise = rise(small.path);
    int64_t bigRise = rise(big.path);
    // Reading the whole text once would take 200 MiB.
    EXPECT_LT(bigRise, 2 * smallRise + (16 << 20)) << op.name << ": " << smallRise << " then " << bigRise;
  }
}

}  // namespace
}  // namespace messagesd
