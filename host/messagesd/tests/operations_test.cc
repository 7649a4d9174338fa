/*
 * Exercises the service's request operations end to end, from the request a client sends to the
 * reply it gets back. Each test builds a SQLite fixture database of three chats and starts a
 * Server over it with a name book, a recording sender, a word transcriber and a fixed clock. It
 * then sends {"id","op","args"} requests through a real socket client. Tests check the ok/result
 * or ok/error replies, the handles the book was asked about, the server's log lines and the
 * sender's recorded calls. SetUp must create the attachment file and all rows before startServer,
 * and startServer may be called again to swap the book or reset the send limit.
 */
#include "service/operations.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "decoder/confinement.h"
#include "decoder/decoders.h"
#include "service/server.h"
#include "store/apple_time.h"
#include "tests/support/fifo_trap.h"
#include "tests/support/fixture_db.h"
#include "tests/support/server_fakes.h"
#include "tests/support/server_harness.h"
#include "tests/support/socket_client.h"

namespace messagesd {
namespace {

using nlohmann::json;
using testing::BookNames;
using testing::FixtureDb;
using testing::ScratchDir;
using testing::SocketClient;

// Every fixture date is derived from this instant, so the fixture's "N seconds ago" agrees with
// the clock handed to the server.
const double kNow = testing::kNowUnix;  // testing::fixedNow()

// Turns "seconds before now" into the stored date form through AppleTime::appleNanos; for example,
// ago(60) is the date of the message received a minute earlier.
int64_t ago(double seconds) { return AppleTime::appleNanos(kNow - seconds); }

// A fixture database that skips syncing to disk: the tests build many of them.
std::unique_ptr<FixtureDb> quickFixture(const std::string& path) {
  auto db = std::make_unique<FixtureDb>(path);
  // With synchronous writes off, SQLite does not wait for each commit to reach the disk.
  db->exec("PRAGMA synchronous = OFF");
  // A reader that meets a locked database waits up to 10000 ms instead of failing at once.
  db->exec("PRAGMA busy_timeout = 10000");  // the server reads while the test writes
  return db;
}

// The server of `serve` over a fixture database, reached through a real socket client:
//  chat 1:1 with +15550001 ("Ann"): a received "hello there" 60 s ago, an own reply 30 s ago;
//  group "Team" with +15550002 ("Cy") and a@x.com ("Bea"): "group hello" from a@x.com, a reaction
//    to it from +15550009, who is not a member; own messages went out as me@x.com;
//  1:1 with +15550003: "old news" 3 days ago; a text attachment on Ann's message.
class OperationsTest : public ::testing::Test {
 protected:
  // The attachment file is written before its row is added, and its 15 bytes ("attachment text")
  // match the totalBytes recorded below.
  void SetUp() override {
    std::filesystem::create_directories(dir_.file("Attachments"));
    std::ofstream(dir_.file("Attachments/note.txt")) << "attachment text";

    FixtureDb& db = *db_;
    annChat_ = db.addChat({.guid = "iMessage;-;+15550001", .identifier = "+15550001", .handles = {"+15550001"}});
    teamChat_ = db.addChat({.guid = "iMessage;+;chat1", .identifier = "chat1", .displayName = "Team",
                            .style = FixtureDb::kGroup, .handles = {"+15550002", "a@x.com"}});
    oldChat_ = db.addChat({.guid = "iMessage;-;+15550003", .identifier = "+15550003", .handles = {"+15550003"}});
    // The id is kept because the attachment tests address this message by messageId.
    annMessage_ = db.addMessage({.chat = annChat_, .text = "hello there", .date = ago(60), .sender = "+15550001"});
    db.addMessage({.chat = annChat_, .text = "my reply", .date = ago(30), .fromMe = true,
                   .destinationCallerId = "me@x.com"});
    // This is the only unread message, which makes Team the only thread unreadOnly returns.
    db.addMessage({.chat = teamChat_, .guid = "team-1", .text = "group hello", .date = ago(120), .read = false,
                   .sender = "a@x.com"});
    // The reaction has no text and refers to "group hello" through the guid team-1. Its sender is
    // in no chat, so only thread.read reaches the name Dee.
    db.addMessage({.chat = teamChat_, .date = ago(110), .sender = "+15550009", .associatedType = 2000,
                   .associatedGuid = "p:0/team-1"});
    db.addMessage({.chat = teamChat_, .text = "team reply", .date = ago(100), .fromMe = true,
                   .destinationCallerId = "me@x.com"});
    // At three days old, this chat drops out of any window of one or two days, which leaves 2
    // threads.
    db.addMessage({.chat = oldChat_, .text = "old news", .date = ago(3 * 86400), .sender = "+15550003"});
    db.addAttachment(annMessage_, {.transferName = "note.txt", .filename = dir_.file("Attachments/note.txt"),
                                   .mime = "text/plain", .totalBytes = 15});
    // Dee is known only to the book, so her name appears only where the reaction's sender is
    // looked up.
    startServer(std::make_shared<BookNames>(std::map<std::string, std::string>{
        {"+15550001", "Ann"}, {"+15550002", "Cy"}, {"a@x.com", "Bea"}, {"+15550009", "Dee"}}));
  }

  // The old client is dropped first, then the old server, before a new one is made on the same
  // socket path. The new server starts with a fresh send limit, and sender_ and log_ carry over.
  void startServer(std::shared_ptr<BookNames> names) {
    names_ = std::move(names);
    client_.reset();
    server_.reset();
    // The 30 is the day window that status reports as maxDays and that threads default to. The 6
    // matches the per-minute send limit the rate tests run into.
    Server::Config config(dir_.file("s"), dbPath_, 30, 0.02, 6, std::vector<std::string>{dir_.file("Attachments")},
                          dir_.file("calls.db"));
    // testing::fixedNow makes the server's "now" equal kNow.
    server_ = Server::make(config, names_, sender_, std::make_shared<testing::WordTranscriber>(), testing::fixedNow);
    server_->setLog([this](const std::string& line) { log_.add(line); });
    server_->start();
    client_ = std::make_unique<SocketClient>(config.socketPath);
  }

  // Every request carries id 1, and the whole reply is returned unchecked.
  json call(const std::string& op, const json& args = json::object()) {
    return client_->call({{"id", 1}, {"op", op}, {"args", args}});
  }
  // The check uses EXPECT, not ASSERT, so a failed reply still returns its (null) result and the
  // test goes on.
  json result(const std::string& op, const json& args = json::object()) {
    json reply = call(op, args);
    EXPECT_EQ(reply["ok"], true) << op << " " << args << " -> " << reply;
    return reply["result"];
  }
  json error(const std::string& op, const json& args = json::object()) {
    json reply = call(op, args);
    EXPECT_EQ(reply["ok"], false) << op << " " << args << " -> " << reply;
    return reply["error"];
  }

  // Members are initialised in declaration order. dir_ must come before dbPath_ and db_, which are
  // built from it when the fixture is constructed, before SetUp.
  ScratchDir dir_;
  std::string dbPath_ = dir_.file("chat.db");
  std::unique_ptr<FixtureDb> db_ = quickFixture(dbPath_);
  int64_t annChat_ = 0, teamChat_ = 0, oldChat_ = 0, annMessage_ = 0;
  std::shared_ptr<BookNames> names_;
  // The sender is shared across restarts, so its recorded calls and any failure it was told to
  // return carry over to the next server.
  std::shared_ptr<testing::RecordingSender> sender_ = std::make_shared<testing::RecordingSender>();
  testing::LogLines log_;
  std::shared_ptr<Server> server_;
  std::unique_ptr<SocketClient> client_;
};

// A request with no op is read as the empty op name, hence the message "unknown op " with its
// trailing space.
TEST_F(OperationsTest, UnknownAndMissingOpsAreBadRequests) {
  EXPECT_EQ(error("threads.everything"), (json{{"code", "bad_request"}, {"message", "unknown op threads.everything"}}));
  json reply = client_->call({{"id", 2}});
  EXPECT_EQ(reply["error"], (json{{"code", "bad_request"}, {"message", "unknown op "}}));
}

TEST_F(OperationsTest, StatusReportsTheServerAndAReadableDatabase) {
  json r = result("status");
  // The decoders as this machine lets them run: in namespaces where it can make them.
  const json decoders = {{"confinement", Confinement::detect(Decoders::defaultLinkProgram()).name()}, {"program", "ok"}};
  // The server runs in the test process, so the pid it reports is the test's own.
  EXPECT_EQ(r, (json{{"version", "0.4.0"}, {"db", dbPath_}, {"maxDays", 30}, {"contacts", "authorized"},
                     {"speech", "authorized"}, {"pid", ::getpid()}, {"access", true}, {"snapshot", false},
                     {"decoders", decoders}}));
}

// The database vanishes after the server starts: status still succeeds, carries the open error
// inside its result and drops the snapshot key.
TEST_F(OperationsTest, StatusWithAMissingDatabaseStillSucceeds) {
  std::filesystem::remove(dbPath_);
  json r = result("status");
  EXPECT_EQ(r["access"], false);
  EXPECT_EQ(r["error"], (json{{"code", "not_found"}, {"message", "no database at " + dbPath_}}));
  EXPECT_FALSE(r.contains("snapshot"));
}

TEST(OperationsPermissions, StatusWithoutAccessToTheDatabaseSucceedsWithNoAccess) {
  ScratchDir dir;  // 0700 and root's: nobody cannot list it
  std::string db = dir.file("chat.db");
  // The returned fixture is discarded at once, which leaves a database file behind in the
  // root-only directory.
  quickFixture(db);
  std::string got = testing::runAsNobody([&] {
    Server::Config config(dir.file("s"), db, 30, 0.02, 6);
    // Status needs neither a sender nor a transcriber, so both are null here.
    auto server = Server::make(config, std::make_shared<NoNames>(), nullptr, nullptr);
    // Operations is called directly, without a socket, and its result is folded into one string
    // that the outer process compares.
    Operations operations(*server);
    json r = operations.handle("status", json::object());
    return r["access"].dump() + " " + r["error"]["code"].get<std::string>();
  });
  EXPECT_EQ(got, "false no_access");
}

TEST_F(OperationsTest, DatabaseOpenFailuresPassThrough) {
  std::filesystem::remove(dbPath_);
  // Every op gets a query although only search uses one, so each fails on the missing database
  // rather than on its arguments.
  for (const char* op : {"threads.recent", "search", "self.handles"})
    EXPECT_EQ(error(op, {{"query", "hello"}}), (json{{"code", "not_found"}, {"message", "no database at " + dbPath_}})) << op;
}

// The names cover chat members the book knows: +15550003 has no entry, and Dee only reacted, so
// neither appears.
TEST_F(OperationsTest, ThreadsRecentAddsNamesOfParticipants) {
  json r = result("threads.recent");
  EXPECT_EQ(r["sinceDays"], 30);
  ASSERT_EQ(r["threads"].size(), 3u);
  EXPECT_EQ(r["names"], (json{{"+15550001", "Ann"}, {"+15550002", "Cy"}, {"a@x.com", "Bea"}}));
}

// With no name found, the key is left out entirely, unlike contacts.resolve, which keeps an empty
// object.
TEST_F(OperationsTest, ThreadsRecentWithoutKnownNamesHasNoNamesKey) {
  startServer(std::make_shared<BookNames>());
  json r = result("threads.recent");
  EXPECT_EQ(r["threads"].size(), 3u);
  EXPECT_FALSE(r.contains("names"));
}

TEST_F(OperationsTest, DayWindowIsClampedToOneAndTheConfiguredMaximum) {
  // Worked cases: absent, 9999, the text "2" and an array all give 30. Zero, -5 and 1 give 1 and
  // hide the three-day-old chat (2 threads). A value of 4 keeps it (3 threads), and 2.9 is
  // truncated to 2.
  struct Case {
    json sinceDays;
    int window;
    size_t threads;
  } cases[] = {{json(), 30, 3},   {0, 1, 2},      {-5, 1, 2},        {1, 1, 2}, {4, 4, 3},
               {9999, 30, 3},     {"2", 30, 3},   {2.9, 2, 2},       {json::array(), 30, 3}};
  for (const Case& c : cases) {
    // A null sinceDays stands for leaving the key out.
    json args = c.sinceDays.is_null() ? json::object() : json{{"sinceDays", c.sinceDays}};
    json r = result("threads.recent", args);
    EXPECT_EQ(r["sinceDays"], c.window) << c.sinceDays;
    EXPECT_EQ(r["threads"].size(), c.threads) << c.sinceDays;
  }
}

// The text "1" is ignored, 1.9 is truncated to 1, and 1e300 limits nothing, so all 3 threads come
// back.
TEST_F(OperationsTest, LimitOfTheWrongTypeCountsAsAbsentAndFractionsAreDropped) {
  EXPECT_EQ(result("threads.recent", {{"limit", "1"}})["threads"].size(), 3u);
  EXPECT_EQ(result("threads.recent", {{"limit", 1.9}})["threads"].size(), 1u);
  EXPECT_EQ(result("threads.recent", {{"limit", 2}})["threads"].size(), 2u);
  EXPECT_EQ(result("threads.recent", {{"limit", 1e300}})["threads"].size(), 3u);
}

// Only a JSON boolean turns the filter on; the number 1 does not.
TEST_F(OperationsTest, UnreadOnlyFlagReachesTheStoreAndOtherTypesCountAsFalse) {
  json unread = result("threads.recent", {{"unreadOnly", true}})["threads"];
  ASSERT_EQ(unread.size(), 1u);
  EXPECT_EQ(unread[0]["chatId"], "iMessage;+;chat1");
  EXPECT_EQ(result("threads.recent", {{"unreadOnly", 1}})["threads"].size(), 3u);
}

TEST_F(OperationsTest, AllowAndBlockListsReachTheStore) {
  EXPECT_EQ(result("threads.recent", {{"block", {"(555) 000-1"}}})["threads"].size(), 3u);  // not that number
  EXPECT_EQ(result("threads.recent", {{"block", {"+1 555-0001"}}})["threads"].size(), 2u);
  EXPECT_EQ(result("threads.recent", {{"allow", {"A@X.com"}}})["threads"].size(), 1u);
  // A list with an element that is not a text counts as absent.
  EXPECT_EQ(result("threads.recent", {{"block", {"+15550001", 5}}})["threads"].size(), 3u);
}

// Team holds three rows, but the reaction is not counted as a message of its own, which leaves 2.
// Its sender is still named.
TEST_F(OperationsTest, ThreadReadNamesMembersSendersAndReactorsButNotMe) {
  json r = result("thread.read", {{"chatId", "iMessage;+;chat1"}});
  EXPECT_EQ(r["sinceDays"], 30);
  EXPECT_EQ(r["thread"]["messages"].size(), 2u);
  EXPECT_EQ(r["names"], (json{{"+15550002", "Cy"}, {"a@x.com", "Bea"}, {"+15550009", "Dee"}}));
  // The book's last lookup is checked for the own handle "me" and for duplicates.
  auto asked = names_->asked().back();
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "me"), 0);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "a@x.com"), 1) << "handles are asked once each";
}

TEST_F(OperationsTest, ThreadReadArgumentsAndErrors) {
  EXPECT_EQ(result("thread.read", {{"chatId", "iMessage;+;chat1"}, {"limit", 1}})["thread"]["messages"].size(), 1u);
  // A `before` of the wrong type is absent: the whole thread comes back.
  EXPECT_EQ(result("thread.read", {{"chatId", "iMessage;+;chat1"}, {"before", "3"}})["thread"]["messages"].size(), 2u);
  // The handle is matched after normalising, which finds the chat stored as +15550001.
  json byHandle = result("thread.read", {{"handle", "+1 555-0001"}});
  EXPECT_EQ(byHandle["thread"]["chatId"], "iMessage;-;+15550001");
  EXPECT_EQ(byHandle["names"], (json{{"+15550001", "Ann"}}));
  EXPECT_EQ(error("thread.read"), (json{{"code", "bad_request"}, {"message", "give chatId or handle"}}));
  // A chatId that is not text counts as absent, so the request is refused like one with no target
  // at all.
  EXPECT_EQ(error("thread.read", {{"chatId", 7}}), (json{{"code", "bad_request"}, {"message", "give chatId or handle"}}));
  // Blocking the chat's own identifier hides it, and the hidden chat is reported as not_found.
  EXPECT_EQ(error("thread.read", {{"chatId", "iMessage;+;chat1"}, {"block", {"chat1", "iMessage;+;chat1"}}})["code"],
            "not_found");
}

TEST_F(OperationsTest, SearchNamesTheSendersOfItsMessages) {
  // "hello" matches "hello there" from Ann and "group hello" from Bea; only their senders are
  // named.
  json r = result("search", {{"query", "hello"}});
  EXPECT_EQ(r["messages"].size(), 2u);
  EXPECT_EQ(r["sinceDays"], 30);
  EXPECT_EQ(r["names"], (json{{"+15550001", "Ann"}, {"a@x.com", "Bea"}}));
  EXPECT_EQ(result("search", {{"query", "hello"}, {"limit", 1}})["messages"].size(), 1u);
  // A one-day window leaves out "old news", which is three days old.
  EXPECT_EQ(result("search", {{"query", "news"}, {"sinceDays", 1}})["messages"].size(), 0u);
  EXPECT_EQ(error("search")["code"], "bad_request");  // an absent query is the empty text
}

TEST_F(OperationsTest, ContactsResolveTakesTheFirst200Handles) {
  std::vector<std::string> handles;
  for (int i = 0; i < 250; ++i) handles.push_back("+1555000" + std::to_string(1000 + i));
  handles[0] = "+15550001";
  handles[220] = "a@x.com";
  json r = result("contacts.resolve", {{"handles", handles}});
  EXPECT_EQ(r, (json{{"access", "authorized"}, {"names", {{"+15550001", "Ann"}}}}));
  EXPECT_EQ(names_->asked().back().size(), 200u);
}

TEST_F(OperationsTest, ContactsResolveWithoutHandlesHasAnEmptyNamesObject) {
  json r = result("contacts.resolve");
  ASSERT_TRUE(r.contains("names"));
  EXPECT_EQ(r["names"], json::object());
  // A single string in place of an array counts as no handles.
  EXPECT_EQ(result("contacts.resolve", {{"handles", "+15550001"}})["names"], json::object());
}

// Of a directory of 12000 entries, 10000 are returned in their order, with P9999 last, and the
// total still says 12000.
TEST_F(OperationsTest, ContactsListReturnsAtMost10000EntriesAndTheTotal) {
  json directory = json::array();
  for (int i = 0; i < 12000; ++i) directory.push_back({{"name", "P" + std::to_string(i)}, {"handles", {"h"}}});
  startServer(std::make_shared<BookNames>(std::map<std::string, std::string>{}, directory));
  json r = result("contacts.list");
  EXPECT_EQ(r["access"], "authorized");
  EXPECT_EQ(r["total"], 12000);
  ASSERT_EQ(r["contacts"].size(), 10000u);
  EXPECT_EQ(r["contacts"][9999]["name"], "P9999");
}

TEST_F(OperationsTest, SelfHandlesListsOwnAddresses) {
  EXPECT_EQ(result("self.handles"), (json{{"handles", {"me@x.com"}}}));
}

class CallsTest : public OperationsTest {
 protected:
  // The calls database is created on the first addCall, so a test that adds no call runs with no
  // call store.
  void addCall(const std::string& address, double secondsAgo) {
    if (!calls_) calls_ = std::make_unique<testing::CallStoreFixture>(dir_.file("calls.db"));
    // Call times are seconds counted from AppleTime::epoch, not the nanoseconds that ago() gives
    // messages.
    calls_->addCall(address, kNow - secondsAgo - AppleTime::epoch, 30, false, true, "com.apple.Telephony");
  }
  std::unique_ptr<testing::CallStoreFixture> calls_;
  std::vector<std::string> callHandles(const json& args) {
    std::vector<std::string> out;
    json calls = result("calls.recent", args)["calls"];
    for (const json& c : calls) out.push_back(c["handle"]);
    return out;
  }
};

// Only the first 20 of 30 handles count: index 3 (…1003) is found and index 25 (…1025) is not.
TEST_F(CallsTest, OnlyTheFirst20HandlesAreConsidered) {
  std::vector<std::string> handles;
  for (int i = 0; i < 30; ++i) handles.push_back("+1555777" + std::to_string(1000 + i));
  addCall("+15557771003", 100);
  addCall("+15557771025", 200);
  EXPECT_EQ(callHandles({{"handles", handles}}), (std::vector<std::string>{"+15557771003"}));
}

TEST_F(CallsTest, BlockedHandlesAreDroppedEvenWhenAllowed) {
  addCall("+15557771000", 100);
  addCall("+15557771001", 200);
  // The block entry matches …1000 despite its spaces and wins over the allow entry for the same
  // number.
  json args = {{"handles", {"+15557771000", "+15557771001"}}, {"allow", {"+15557771000"}}, {"block", {"+1 555 777 1000"}}};
  EXPECT_EQ(callHandles(args), (std::vector<std::string>{"+15557771001"}));
}

// By default only the call an hour ago counts. Three days back adds the two-day-old call. A since
// of 0 is raised to the 30-day window, which still leaves out the 40-day-old call, and the text
// "0" falls back to the one-day default.
TEST_F(CallsTest, PeriodDefaultsToOneDayAndNeverReachesPastTheWindow) {
  addCall("+15557771000", 3600);
  addCall("+15557771000", 2 * 86400);
  addCall("+15557771000", 40 * 86400);
  json handles = {"+15557771000"};
  EXPECT_EQ(callHandles({{"handles", handles}}).size(), 1u);
  EXPECT_EQ(callHandles({{"handles", handles}, {"sinceSec", kNow - 3 * 86400}}).size(), 2u);
  EXPECT_EQ(callHandles({{"handles", handles}, {"sinceSec", 0}}).size(), 2u) << "raised to 30 days ago";
  EXPECT_EQ(callHandles({{"handles", handles}, {"sinceSec", "0"}}).size(), 1u) << "a text is absent";
}

TEST_F(CallsTest, MissingStoreIsNotAvailableButNoHandlesNeedNoStore) {
  // With no handles the reply is an empty list without touching the store, while any handle needs
  // the missing calls.db.
  EXPECT_EQ(result("calls.recent"), (json{{"calls", json::array()}}));
  EXPECT_EQ(error("calls.recent", {{"handles", {"+15557771000"}}})["code"], "not_available");
}

TEST_F(OperationsTest, AttachmentOpsNeedANumericMessageIdBeforeAnythingIsOpened) {
  // With the database gone, getting bad_request shows the messageId check comes first. The text
  // "1" and null are both refused.
  std::filesystem::remove(dbPath_);
  for (const char* op : {"attachment.read", "attachment.file"}) {
    for (const json& args : {json::object(), json{{"messageId", "1"}}, json{{"messageId", nullptr}}})
      EXPECT_EQ(error(op, args), (json{{"code", "bad_request"}, {"message", "give messageId"}})) << op << args;
  }
}

TEST_F(OperationsTest, AttachmentReadReturnsTheReadersResultAndLogsOnlyTheKind) {
  json r = result("attachment.read", {{"messageId", annMessage_}});
  EXPECT_EQ(r["text"], "attachment text");
  EXPECT_EQ(r["name"], "note.txt");
  // The log names only the kind of access and the message id, never the file name or its contents.
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{"read attachment text of message " + std::to_string(annMessage_)}));
  // The message has one attachment, so index 2 is not_found.
  EXPECT_EQ(error("attachment.read", {{"messageId", annMessage_}, {"index", 2}})["code"], "not_found");
  // Blocking the sender hides the message's chat from attachment reads too.
  EXPECT_EQ(error("attachment.read", {{"messageId", annMessage_}, {"block", {"+15550001"}}})["message"],
            "that conversation is hidden by the allow/block lists");
}

TEST_F(OperationsTest, AttachmentFileLogsTheFirstChunkOnly) {
  // The 15-byte file fits in the first chunk, so that reply ends it. A later offset past the end
  // still succeeds and echoes its offset, and only the offset-0 call is logged.
  json first = result("attachment.file", {{"messageId", annMessage_}});
  EXPECT_EQ(first["offset"], 0);
  EXPECT_EQ(first["eof"], true);
  json later = result("attachment.file", {{"messageId", annMessage_}, {"offset", 1048576}});
  EXPECT_EQ(later["offset"], 1048576);
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{"handed over attachment text of message " + std::to_string(annMessage_)}));
  // Bytes 5 to 8 of "attachment text" are "hmen", returned in base64.
  json part = result("attachment.file", {{"messageId", annMessage_}, {"offset", 5}, {"length", 4}});
  EXPECT_EQ(part["data"], "aG1lbg==");  // "hmen"
  EXPECT_EQ(error("attachment.file", {{"messageId", annMessage_}, {"offset", -1}})["code"], "bad_request");
}

// Attachments are numbered from 1 in the order added, so 1 is the FIFO and 2 is the directory. The
// error names the transfer name, nothing is logged, and the FIFO is never opened.
TEST_F(OperationsTest, AnAttachmentThatIsNoRegularFileIsAnIoErrorForBothOperations) {
  testing::FifoTrap fifo(dir_.file("Attachments/pipe.txt"));
  std::filesystem::create_directory(dir_.file("Attachments/folder.txt"));
  int64_t message = db_->addMessage({.chat = annChat_, .text = "two odd files", .date = ago(10), .sender = "+15550001"});
  db_->addAttachment(message, {.transferName = "pipe.txt", .filename = fifo.path(), .mime = "text/plain"});
  db_->addAttachment(message, {.transferName = "folder.txt", .filename = dir_.file("Attachments/folder.txt"),
                               .mime = "text/plain"});
  struct Case {
    const char* op;
    int index;
    const char* name;
  } cases[] = {
      {"attachment.read", 1, "pipe.txt"},
      {"attachment.read", 2, "folder.txt"},
      {"attachment.file", 1, "pipe.txt"},
      {"attachment.file", 2, "folder.txt"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error(c.op, {{"messageId", message}, {"index", c.index}}),
              (json{{"code", "io"}, {"message", std::string("couldn't open ") + c.name}}))
        << c.op << " " << c.name;
  }
  EXPECT_TRUE(log_.lines().empty());
  EXPECT_FALSE(fifo.opened());
}

TEST_F(OperationsTest, AttachmentOutsideTheRootsIsRefused) {
  std::ofstream(dir_.file("elsewhere.txt")) << "secret";
  int64_t message = db_->addMessage({.chat = annChat_, .text = "see file", .date = ago(10), .sender = "+15550001"});
  db_->addAttachment(message, {.transferName = "e.txt", .filename = dir_.file("elsewhere.txt"), .mime = "text/plain"});
  // The file lies outside the Attachments root given in Config, so handing it over is forbidden.
  EXPECT_EQ(error("attachment.file", {{"messageId", message}})["code"], "forbidden");
}

}  // namespace
}  // namespace messagesd

namespace messagesd {
namespace {

TEST_F(OperationsTest, SendChecksTheTextBeforeAnythingElse) {
  // With the database gone, each text error shows the text is checked first. Only a valid "hi"
  // gets as far as the database.
  std::filesystem::remove(dbPath_);
  EXPECT_EQ(error("send", {{"text", "    \n"}, {"chatId", "iMessage;-;+15550001"}}),
            (json{{"code", "bad_request"}, {"message", "empty message"}}));
  EXPECT_EQ(error("send", {{"text", 42}})["message"], "empty message");
  // A text of 4001 characters is one over the 4000 allowed.
  EXPECT_EQ(error("send", {{"text", std::string(4001, 'a')}})["message"], "message longer than 4000 characters");
  EXPECT_EQ(error("send", {{"text", "hi"}})["code"], "not_found") << "then the database is opened";
  EXPECT_TRUE(sender_->calls().empty());
}

TEST_F(OperationsTest, SendToAChatSendsTheTrimmedTextAndNamesTheChat) {
  // The text is trimmed to "see you soon", 12 characters. The log gives only that count, and "to"
  // is the chat's display name.
  json r = result("send", {{"text", "\n\n  see you soon \n"}, {"chatId", "iMessage;+;chat1"}});
  EXPECT_EQ(r, (json{{"sent", true}, {"to", "Team"}, {"chatId", "iMessage;+;chat1"}}));
  ASSERT_EQ(sender_->calls().size(), 1u);
  EXPECT_EQ(sender_->calls()[0].text, "see you soon");
  EXPECT_EQ(sender_->calls()[0].chat, "iMessage;+;chat1");
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{"sent a message (12 characters)"}));
}

TEST_F(OperationsTest, SendToAnOwnAddressGoesToTheParticipantWithoutChatId) {
  // The address goes out as Messages stored it, not as the client wrote it.
  json r = result("send", {{"text", "note to self"}, {"handle", "ME@x.com"}});
  EXPECT_EQ(r, (json{{"sent", true}, {"to", "me@x.com"}}));
  // The handle is matched without case against own addresses and sent as a participant, with no
  // chat.
  EXPECT_EQ(sender_->calls().at(0).participant, "me@x.com");
  EXPECT_FALSE(sender_->calls().at(0).chat.has_value());
}

// Refusals before sending take no slot, so six sends still succeed after three refusals. A chatId
// of the bare identifier "chat1" also finds the Team chat.
TEST_F(OperationsTest, SendRefusesStrangersAndHiddenChatsWithoutUsingASlot) {
  EXPECT_EQ(error("send", {{"text", "hi"}, {"handle", "+15558888"}})["code"], "not_found");
  EXPECT_EQ(error("send", {{"text", "hi"}, {"chatId", "iMessage;-;+15550001"}, {"block", {"+15550001"}}})["message"],
            "that conversation is hidden by the allow/block lists");
  EXPECT_EQ(error("send", {{"text", "hi"}})["message"], "give chatId or handle");
  for (int i = 0; i < 6; ++i) EXPECT_EQ(call("send", {{"text", "hi"}, {"chatId", "chat1"}})["ok"], true) << i;
  EXPECT_EQ(sender_->calls().size(), 6u);
}

// Each failed send still takes a slot. After a restart, six failures fill the new limit and the
// seventh is refused before it reaches the sender.
TEST_F(OperationsTest, FailedSendsKeepTheirSlotsAndTheSeventhInAMinuteIsRefused) {
  sender_->failWith("automation_denied", "not allowed");
  EXPECT_EQ(error("send", {{"text", "hi"}, {"chatId", "chat1"}})["code"], "automation_denied");
  startServer(names_);  // a fresh limit
  for (int i = 0; i < 6; ++i) EXPECT_EQ(error("send", {{"text", "hi"}, {"chatId", "chat1"}})["code"], "automation_denied") << i;
  EXPECT_EQ(error("send", {{"text", "hi"}, {"chatId", "chat1"}}),
            (json{{"code", "rate_limited"}, {"message", "at most 6 messages a minute"}}));
  EXPECT_EQ(sender_->calls().size(), 7u) << "1 to the first server, 6 to the second, the seventh never sent";
}

}  // namespace
}  // namespace messagesd
