/*
 * Tests ChatStore's attachment queries on a FixtureDb chat database. attachmentRows names and
 * classifies rows, attachments gives each message's JSON entries, and localPath expands "~".
 * attachment finds one file by message id and 1-based index, under allow and block lists, a day
 * window and a set of allowed roots, and gives a sender key. AttachmentsTest's SetUp builds a home
 * folder with a Messages tree and a direct chat. HomeOverride points HOME there for tests that
 * need "~" to resolve to it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "tests/support/chat_store_fixture.h"

namespace messagesd {
namespace {

using nlohmann::json;
using testing::errorOf;
using testing::FixtureDb;
using testing::nanosAgo;
using testing::TempDir;

// Points HOME at a folder for the life of the object.
class HomeOverride {
 public:
  // Keeps the old HOME, if any, so that the destructor can restore it or unset it.
  explicit HomeOverride(const std::string& home) {
    if (const char* old = std::getenv("HOME")) old_ = old;
    setenv("HOME", home.c_str(), 1);
  }
  ~HomeOverride() {
    if (old_) setenv("HOME", old_->c_str(), 1); else unsetenv("HOME");
  }

 private:
  std::optional<std::string> old_;
};

// Writes 4 bytes, which matches the totalBytes of 4 recorded for here.jpg.
void touch(const std::string& path) { std::ofstream(path) << "data"; }
// An ASSERT in a void helper ends only the helper on failure, not the test.
void mkdirs(const std::string& path) { ASSERT_EQ(system(("mkdir -p '" + path + "'").c_str()), 0); }

class AttachmentsTest : public testing::ChatStoreTest {
 protected:
  void SetUp() override {
    home_ = dir_.file("home");
    messages_ = home_ + "/Library/Messages";
    mkdirs(messages_ + "/Attachments/ab");
    // Messages2 shares the Messages root's name as a prefix and is used to check that confinement
    // compares whole folders.
    mkdirs(home_ + "/Library/Messages2");
    chat_ = direct("a@x.com");
  }
  int64_t message(int64_t ago = 60, std::optional<std::string> sender = "a@x.com") {
    return fx_.addMessage({.chat = chat_, .date = nanosAgo(static_cast<double>(ago)), .sender = sender});
  }
  std::string home_, messages_;
  int64_t chat_ = 0;
};

TEST_F(AttachmentsTest, RowsNamesTypesAndKinds) {
  int64_t m = message();
  // The name falls back from transferName to the file's base name and then to "attachment". The
  // type is the MIME type, else the UTI. An image MIME type marks an image whatever the UTI is.
  // The sticker flag, an audio MIME type and the extensions map to their kinds. A
  // .pluginPayloadAttachment is a link preview even with an image MIME type.
  struct Case { FixtureDb::Attachment a; std::string name; std::optional<std::string> type; std::string kind; } cases[] = {
      {{}, "attachment", std::nullopt, "file"},
      {{.transferName = "", .filename = "~/Library/Messages/Attachments/ab/IMG_7.jpeg"}, "IMG_7.jpeg", std::nullopt, "image"},
      {{.transferName = "x.bin", .uti = "public.jpeg"}, "x.bin", "public.jpeg", "image"},
      {{.transferName = "x.bin", .mime = "image/x-unknown", .uti = "dyn.ah62d4rv4ge80"}, "x.bin", "image/x-unknown", "image"},
      {{.transferName = "s.heic", .mime = "image/heic", .sticker = true}, "s.heic", "image/heic", "sticker"},
      {{.transferName = "voice.caf", .mime = "audio/x-made-up"}, "voice.caf", "audio/x-made-up", "audio"},
      {{.transferName = "letter.docx"}, "letter.docx", std::nullopt, "document"},
      {{.transferName = "card.vcf"}, "card.vcf", std::nullopt, "contact"},
      {{.transferName = "notes.txt"}, "notes.txt", std::nullopt, "text"},
      {{.transferName = "bundle.zip"}, "bundle.zip", std::nullopt, "file"},
      {{.transferName = "x.pluginPayloadAttachment", .mime = "image/png"}, "x.pluginPayloadAttachment", "image/png",
       "link_preview"},
  };
  for (const auto& c : cases) fx_.addAttachment(m, c.a);
  ChatStore s = store();
  // Unknown id 12345 gets no key, so the map holds one message. Its rows keep the order they were
  // added.
  auto rows = s.attachmentRows({m, 12345});
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_EQ(rows[m].size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(rows[m][i].name, cases[i].name) << i;
    EXPECT_EQ(rows[m][i].type, cases[i].type) << i;
    EXPECT_EQ(rows[m][i].kind, cases[i].kind) << i;
  }
  EXPECT_TRUE(s.attachmentRows({}).empty());
}

TEST_F(AttachmentsTest, EntriesCarryIndexLocalTypeBytesAndSticker) {
  HomeOverride home(home_);
  touch(messages_ + "/Attachments/ab/here.jpg");
  int64_t m = message();
  fx_.addAttachment(m, {.filename = "~/Library/Messages/Attachments/ab/here.jpg", .mime = "image/jpeg",
                        .totalBytes = 4, .transferState = 5});
  fx_.addAttachment(m, {.transferName = "s.png", .filename = "~/Library/Messages/Attachments/ab/gone.png",
                        .mime = "image/png", .sticker = true});
  auto entries = store().attachments({m});
  // Indexes are 1-based. "local" says whether the file exists. "bytes" appears only when a size
  // was recorded, and "sticker" only when it is true.
  EXPECT_EQ(entries[m], (std::vector<json>{
                            {{"index", 1}, {"name", "here.jpg"}, {"kind", "image"}, {"local", true},
                             {"type", "image/jpeg"}, {"bytes", 4}},
                            {{"index", 2}, {"name", "s.png"}, {"kind", "sticker"}, {"local", false},
                             {"type", "image/png"}, {"sticker", true}},
                        }));
  // "~" is the home folder only: "~bob/" names another user's, never a folder beside ours.
  mkdirs(home_ + "bob");
  // "<home>bob" exists beside the home folder, so a wrong expansion of "~bob" would find a file
  // there.
  touch(home_ + "bob/x.jpg");
  EXPECT_EQ(ChatStore::localPath("~bob/x.jpg"), std::nullopt);
  EXPECT_EQ(ChatStore::localPath("~/Library/Messages/Attachments/ab/here.jpg"),
            messages_ + "/Attachments/ab/here.jpg");
}

TEST(AttachmentSchemaTest, WithoutTransferStateAndStickerColumns) {
  TempDir dir;
  FixtureDb fx(dir.file("chat.db"), {.transferState = false, .isSticker = false});
  int64_t chat = fx.addChat({.guid = "g", .identifier = "a@x.com", .handles = {"a@x.com"}});
  int64_t m = fx.addMessage({.chat = chat, .date = nanosAgo(10), .sender = "a@x.com"});
  // The fixture is asked for a transfer state and a sticker flag. Without their columns, the reads
  // give none and false.
  fx.addAttachment(m, {.transferName = "a.png", .mime = "image/png", .transferState = 5, .sticker = true});
  ChatStore s(fx.path(), testing::fixedNow);
  auto rows = s.attachmentRows({m});
  ASSERT_EQ(rows[m].size(), 1u);
  EXPECT_EQ(rows[m][0].transferState, std::nullopt);
  EXPECT_FALSE(rows[m][0].sticker);
  EXPECT_EQ(rows[m][0].kind, "image");
  auto ref = s.attachment(m, 1, 1, Visibility::all(), {"~/Library/Messages"});
  // The row has no filename, so no path is resolved.
  EXPECT_FALSE(ref.path);
}

// Decoders are kept apart by sender: two people whose numbers share their last ten digits are two
// senders (a stranger abroad never shares a contact's decoder); one handle's messages are one.
TEST_F(AttachmentsTest, EachHandleIsASenderOfItsOwn) {
  // Each pair shares its last ten digits across different country codes.
  const std::pair<const char*, const char*> pairs[] = {
      {"+442079460958", "+12079460958"}, {"+79123456789", "+919123456789"}, {"+12025550123", "+442025550123"}};
  const auto senderOf = [&](std::optional<std::string> handle) {
    const int64_t m = message(60, handle);
    fx_.addAttachment(m, {.transferName = "a.jpg", .mime = "image/jpeg"});
    return store().attachment(m, 1, 1, Visibility::all(), {"~/Library/Messages"}).sender;
  };
  for (const auto& [a, b] : pairs) {
    SCOPED_TRACE(std::string(a) + " and " + b);
    const std::string first = senderOf(a);
    EXPECT_EQ(first, std::string("handle:") + a);
    EXPECT_NE(senderOf(b), first);
    EXPECT_EQ(senderOf(a), first);
  }
  // A message with no sender handle gets a key of its own, prefixed "message:".
  EXPECT_EQ(senderOf(std::nullopt).rfind("message:", 0), 0u);
}

TEST_F(AttachmentsTest, LookupResolvesAndConfinesTheFile) {
  HomeOverride home(home_);
  std::string inside = messages_ + "/Attachments/ab/photo.jpg";
  touch(inside);
  touch(home_ + "/secret.txt");
  touch(home_ + "/Library/Messages2/photo.jpg");
  ASSERT_EQ(symlink((home_ + "/secret.txt").c_str(), (messages_ + "/Attachments/ab/link.jpg").c_str()), 0);
  // A root reached through a link: the file's resolved path lies under the resolved root.
  ASSERT_EQ(symlink(messages_.c_str(), (dir_.file("messages-link")).c_str()), 0);

  // The body holds U+FFFC, the attachment mark, with an IMAudioTranscription attribute of "hi",
  // which becomes the ref's transcript.
  int64_t m = fx_.addMessage({.chat = chat_,
                              .attributedBody = testing::typedstreamBodyWithAttribute("\xEF\xBF\xBC",
                                                                                      "IMAudioTranscription", "hi"),
                              .date = nanosAgo(60), .sender = "a@x.com"});
  fx_.addAttachment(m, {.transferName = "photo.jpg", .filename = "~/Library/Messages/Attachments/ab/photo.jpg",
                        .mime = "image/jpeg", .totalBytes = 4, .transferState = 5});
  // Index 2 lies outside the root, 3 is a link inside the root that points out of it, and 4 is in
  // the sibling Messages2. 5 has no file on disk, and 6 goes through "..", which resolves back
  // inside.
  fx_.addAttachment(m, {.filename = "~/secret.txt"});
  fx_.addAttachment(m, {.filename = "~/Library/Messages/Attachments/ab/link.jpg"});
  fx_.addAttachment(m, {.filename = "~/Library/Messages2/photo.jpg"});
  fx_.addAttachment(m, {.filename = "~/Library/Messages/Attachments/ab/not-downloaded.jpg", .totalBytes = 9});
  fx_.addAttachment(m, {.filename = "~/Library/Messages/Attachments/ab/../ab/photo.jpg"});
  ChatStore s = store();
  std::vector<std::string> roots = {"~/Library/Messages"};

  AttachmentRef ref = s.attachment(m, 1, 1, Visibility::all(), roots);
  EXPECT_EQ(ref.path, inside);
  EXPECT_EQ(ref.name, "photo.jpg");
  EXPECT_EQ(ref.type, "image/jpeg");
  EXPECT_EQ(ref.bytes, 4);
  EXPECT_EQ(ref.kind, "image");
  EXPECT_EQ(ref.transferState, 5);
  EXPECT_EQ(ref.transcript, "hi");
  // A root reached through a symlink, or given with a trailing slash, still confines the file
  // correctly.
  EXPECT_EQ(s.attachment(m, 1, 1, Visibility::all(), {dir_.file("messages-link")}).path, inside);
  EXPECT_EQ(s.attachment(m, 1, 1, Visibility::all(), {messages_ + "/"}).path, inside);
  EXPECT_EQ(s.attachment(m, 6, 1, Visibility::all(), roots).path, inside);

  const std::string forbidden = "forbidden: that attachment's file isn't in the Messages folder";
  EXPECT_EQ(errorOf([&] { s.attachment(m, 2, 1, Visibility::all(), roots); }), forbidden);
  EXPECT_EQ(errorOf([&] { s.attachment(m, 3, 1, Visibility::all(), roots); }), forbidden);
  EXPECT_EQ(errorOf([&] { s.attachment(m, 4, 1, Visibility::all(), roots); }), forbidden);
  // With no roots at all, no file is allowed.
  EXPECT_EQ(errorOf([&] { s.attachment(m, 1, 1, Visibility::all(), {}); }), forbidden);

  // A file that isn't downloaded is not an error: the path is empty and the recorded size remains.
  AttachmentRef missing = s.attachment(m, 5, 1, Visibility::all(), roots);
  EXPECT_FALSE(missing.path);
  EXPECT_EQ(missing.bytes, 9);
}

TEST_F(AttachmentsTest, LookupErrors) {
  int64_t one = message();
  fx_.addAttachment(one, {.transferName = "a.jpg"});
  int64_t two = message();
  fx_.addAttachment(two, {.transferName = "a.jpg"});
  fx_.addAttachment(two, {.transferName = "b.jpg"});
  int64_t none = message();
  int64_t old = message(3 * 86400);
  fx_.addAttachment(old, {.transferName = "a.jpg"});
  int64_t blockedSender = fx_.addMessage({.chat = fx_.addChat({.guid = "iMessage;+;g", .identifier = "g",
                                                               .style = FixtureDb::kGroup,
                                                               .handles = {"a@x.com", "spam@x.com"}}),
                                          .date = nanosAgo(60), .sender = "spam@x.com"});
  fx_.addAttachment(blockedSender, {.transferName = "a.jpg"});
  int64_t orphan = fx_.addMessage({.date = nanosAgo(60)});
  fx_.joinChat(orphan, 999);
  fx_.addAttachment(orphan, {.transferName = "a.jpg"});
  ChatStore s = store();
  const std::string hidden = "not_found: that conversation is hidden by the allow/block lists";
  std::string m1 = std::to_string(one), m2 = std::to_string(two);
  // The en dash is written "\xE2\x80\x93" "1" because a hex escape would otherwise run on into the
  // digit 1. Indexes out of range name the valid range. A message outside the day window is the
  // same as one that doesn't exist. The allow and block lists, a blocked sender in a group chat,
  // and a message whose chat doesn't exist all hide it.
  struct Case { int64_t id; int index; int days; Visibility v; std::string error; } cases[] = {
      {one, 0, 1, Visibility::all(), "not_found: message " + m1 + " has 1 attachment; ask for 1\xE2\x80\x93" "1"},
      {one, 2, 1, Visibility::all(), "not_found: message " + m1 + " has 1 attachment; ask for 1\xE2\x80\x93" "1"},
      {two, -1, 1, Visibility::all(), "not_found: message " + m2 + " has 2 attachments; ask for 1\xE2\x80\x93" "2"},
      {two, 3, 1, Visibility::all(), "not_found: message " + m2 + " has 2 attachments; ask for 1\xE2\x80\x93" "2"},
      {none, 1, 1, Visibility::all(), "not_found: message " + std::to_string(none) + " has no attachments"},
      {old, 1, 2, Visibility::all(), "not_found: no message " + std::to_string(old) + " in the last 2 days"},
      {424242, 1, 7, Visibility::all(), "not_found: no message 424242 in the last 7 days"},
      {one, 1, 1, Visibility({}, {"a@x.com"}), hidden},
      {one, 1, 1, Visibility({"z@x.com"}, {}), hidden},
      {blockedSender, 1, 1, Visibility({}, {"spam@x.com"}), hidden},
      {orphan, 1, 1, Visibility::all(), hidden},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf([&] { s.attachment(c.id, c.index, c.days, c.v, {messages_}); }), c.error);
  }
  // The same old message is found once the window is 4 days. errorOf gives "ok" when the call
  // doesn't throw.
  EXPECT_EQ(errorOf([&] { s.attachment(old, 1, 4, Visibility::all(), {messages_}); }), "ok");
}

}  // namespace
}  // namespace messagesd
