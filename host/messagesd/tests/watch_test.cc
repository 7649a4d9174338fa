#include "service/watch.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "service/server.h"
#include "store/apple_time.h"
#include "tests/support/fifo_trap.h"
#include "tests/support/fixture_db.h"
#include "tests/support/patience.h"
#include "tests/support/server_fakes.h"
#include "tests/support/server_harness.h"
#include "tests/support/socket_client.h"

namespace messagesd {
namespace {

using nlohmann::json;
using testing::FixtureDb;
using testing::ScratchDir;
using testing::SocketClient;
using namespace std::chrono_literals;

const double kNow = testing::kNowUnix;  // testing::fixedNow()

int64_t ago(double seconds) { return AppleTime::appleNanos(kNow - seconds); }

// A watched database with one 1:1 chat with +15550001 ("Ann") and `initial` received messages,
// served with 20 ms polls.
class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override { build(5); }
  void TearDown() override {
    if (!server_) return;
    server_->stop();
    watchesEnd();
  }

  void build(int initial) {
    db_ = std::make_unique<FixtureDb>(dbPath_);
    db_->exec("PRAGMA synchronous = OFF");
    db_->exec("PRAGMA busy_timeout = 10000");  // the server reads while the test writes
    chat_ = db_->addChat({.guid = "iMessage;-;+15550001", .identifier = "+15550001", .handles = {"+15550001"}});
    for (int i = 0; i < initial; ++i) receive("early " + std::to_string(i));
    names_ = std::make_shared<testing::BookNames>(std::map<std::string, std::string>{{"+15550001", "Ann"}});
    Server::Config config(dir_.file("s"), dbPath_, 30, 0.02, 6, std::vector<std::string>{dir_.path()},
                          dir_.file("calls.db"));
    server_ = Server::make(config, names_, nullptr, nullptr, testing::fixedNow);
    server_->setLog([](const std::string&) {});
    server_->start();
  }

  // One transaction, as Messages writes a message: a poll never sees the row without its chat.
  int64_t receive(const std::string& text, const std::string& from = "+15550001") {
    db_->exec("BEGIN");
    int64_t row = db_->addMessage({.chat = chat_, .text = text, .date = ago(10), .sender = from});
    db_->exec("COMMIT");
    return row;
  }

  std::unique_ptr<SocketClient> client() { return std::make_unique<SocketClient>(dir_.file("s")); }

  bool watchesEnd() {
    return testing::waitUntil([&] { return server_->runningWatches() == 0; });
  }

  ScratchDir dir_;
  std::string dbPath_ = dir_.file("chat.db");
  std::unique_ptr<FixtureDb> db_;
  int64_t chat_ = 0;
  std::shared_ptr<testing::BookNames> names_;
  std::shared_ptr<Server> server_;
};

TEST_F(WatchTest, WithoutSinceRowIdOnlyLaterMessagesArriveWithNamesAndCursor) {
  auto c = client();
  EXPECT_EQ(c->call({{"id", "w"}, {"op", "watch"}}), (json{{"id", "w"}, {"ok", true}, {"result", {{"rowId", 5}}}}));
  EXPECT_TRUE(c->silentFor(150ms)) << "no heartbeat between polls";

  int64_t row = receive("new one");
  json event = c->readJson();
  EXPECT_EQ(event["id"], "w");
  EXPECT_EQ(event["event"], "message");
  EXPECT_EQ(event["rowId"], row);
  EXPECT_EQ(event["message"]["text"], "new one");
  EXPECT_EQ(event["message"]["fromName"], "Ann");
  EXPECT_EQ(event["message"]["participants"], json({"+15550001"}));
  EXPECT_EQ(c->readJson(), (json{{"id", "w"}, {"event", "cursor"}, {"rowId", row}}));
}

TEST_F(WatchTest, SenderWithoutAContactNameHasNoFromName) {
  auto c = client();
  c->call({{"id", 1}, {"op", "watch"}});
  receive("from a stranger", "+15559999");
  json event = c->readJson();
  EXPECT_EQ(event["message"]["from"], "+15559999");
  EXPECT_FALSE(event["message"].contains("fromName"));
}

TEST_F(WatchTest, StartingCursorComesFromSinceRowIdOnlyWhenWithinTheTable) {
  struct Case {
    json since;
    int64_t start;
  } cases[] = {{json(), 5}, {3, 3}, {5, 5}, {0, 5}, {-4, 5}, {6, 5}, {"3", 5}, {3.7, 3}};
  for (const Case& k : cases) {
    auto c = client();
    json args = k.since.is_null() ? json::object() : json{{"sinceRowId", k.since}};
    json reply = c->call({{"id", 1}, {"op", "watch"}, {"args", args}});
    EXPECT_EQ(reply["result"]["rowId"], k.start) << k.since;
    if (k.start == 3) {
      // The first poll runs at once and brings what came in between.
      EXPECT_EQ(c->readJson()["rowId"], 4) << k.since;
      EXPECT_EQ(c->readJson()["rowId"], 5) << k.since;
      EXPECT_EQ(c->readJson(), (json{{"id", 1}, {"event", "cursor"}, {"rowId", 5}})) << k.since;
    }
    EXPECT_TRUE(c->silentFor(60ms)) << k.since;
  }
}

TEST_F(WatchTest, MaxAgeSecIsPassedDown) {
  auto c = client();
  c->call({{"id", 1}, {"op", "watch"}, {"args", {{"maxAgeSec", 0}}}});
  db_->exec("BEGIN");  // both rows become visible to the same poll
  db_->addMessage({.chat = chat_, .text = "two minutes old", .date = ago(120), .sender = "+15550001"});
  int64_t fresh = db_->addMessage({.chat = chat_, .text = "fresh", .date = ago(10), .sender = "+15550001"});
  db_->exec("COMMIT");
  // The old one is skipped (older than 60 s), the cursor passes both.
  EXPECT_EQ(c->readJson()["rowId"], fresh);
  EXPECT_EQ(c->readJson(), (json{{"id", 1}, {"event", "cursor"}, {"rowId", fresh}}));
}

TEST_F(WatchTest, ObjectIdIsEchoedInEveryLine) {
  json id = {{"stream", {1, "a"}}};
  auto c = client();
  EXPECT_EQ(c->call({{"id", id}, {"op", "watch"}})["id"], id);
  receive("x");
  EXPECT_EQ(c->readJson()["id"], id);
  EXPECT_EQ(c->readJson()["id"], id);
}

TEST_F(WatchTest, TwoStreamsOnOneConnectionEachCarryTheirOwnId) {
  auto c = client();
  c->call({{"id", "a"}, {"op", "watch"}});
  c->call({{"id", "b"}, {"op", "watch"}, {"args", {{"block", {"+15550001"}}}}});
  EXPECT_EQ(c->call({{"id", 3}, {"op", "status"}})["id"], 3) << "requests go on beside the streams";
  receive("for a only");
  std::vector<json> lines = {c->readJson(), c->readJson(), c->readJson()};
  int messages = 0, cursors = 0;
  for (const json& line : lines) {
    if (line["event"] == "message") {
      ++messages;
      EXPECT_EQ(line["id"], "a");
    }
    if (line["event"] == "cursor") ++cursors;
  }
  EXPECT_EQ(messages, 1) << "b blocks the sender";
  EXPECT_EQ(cursors, 2) << "both cursors pass the row";
  EXPECT_TRUE(c->silentFor(60ms));
}

TEST_F(WatchTest, MissingDatabaseFailsTheStartAndStartsNoStream) {
  db_.reset();
  std::filesystem::remove(dbPath_);
  auto c = client();
  EXPECT_EQ(c->call({{"id", 9}, {"op", "watch"}}),
            (json{{"id", 9}, {"ok", false}, {"error", {{"code", "not_found"}, {"message", "no database at " + dbPath_}}}}));
  EXPECT_EQ(server_->runningWatches(), 0);
}

TEST(WatchEmpty, EmptyMessageTableStartsAtZero) {
  ScratchDir dir;
  { FixtureDb db(dir.file("chat.db")); }
  Server::Config config(dir.file("s"), dir.file("chat.db"), 30, 0.02, 6);
  auto server = Server::make(config, std::make_shared<NoNames>(), nullptr, nullptr, testing::fixedNow);
  server->start();
  SocketClient c(dir.file("s"));
  EXPECT_EQ(c.call({{"id", 1}, {"op", "watch"}, {"args", {{"sinceRowId", 3}}}})["result"], (json{{"rowId", 0}}));
  server->stop();
  EXPECT_TRUE(testing::waitUntil([&] { return server->runningWatches() == 0; }));
}

// The error events of a stream up to and including the first with `code`.
std::vector<json> errorsUntil(SocketClient& c, const std::string& code) {
  std::vector<json> errors;
  while (auto line = c.readLine()) {
    json event = json::parse(*line);
    EXPECT_EQ(event["event"], "error") << event;
    if (event["event"] != "error") break;
    errors.push_back(event["error"]);
    if (event["error"]["code"] == code) break;
  }
  return errors;
}

// Lets a failing stream poll again and again (ten polls on an idle machine, fewer on a busy
// one): nothing may come of them. The next line read then shows no repeat came in between.
void moreFailingPolls(SocketClient& c) { EXPECT_TRUE(c.silentFor(200ms)); }

// Replaces the file at `to` in one step, so a poll sees either the old file or the new one.
void replaceWith(const std::string& from, const std::string& to) { std::filesystem::rename(from, to); }

TEST_F(WatchTest, VanishedDatabaseGivesOneErrorEventThenResumed) {
  auto c = client();
  c->call({{"id", 1}, {"op", "watch"}});
  std::filesystem::rename(dbPath_, dbPath_ + ".away");
  auto errors = errorsUntil(*c, "not_found");
  // A poll caught between the existence check and the open may see "can't open" first; each
  // distinct failure is reported once, however many polls fail.
  ASSERT_GE(errors.size(), 1u);
  ASSERT_LE(errors.size(), 2u);
  EXPECT_EQ(errors.back(), (json{{"code", "not_found"}, {"message", "no database at " + dbPath_}}));
  moreFailingPolls(*c);
  replaceWith(dbPath_ + ".away", dbPath_);
  EXPECT_EQ(c->readJson(), (json{{"id", 1}, {"event", "resumed"}}));
  int64_t row = receive("after the gap");
  EXPECT_EQ(c->readJson()["rowId"], row);
}

TEST_F(WatchTest, DifferentFailureMessagesAreEachReported) {
  auto c = client();
  c->call({{"id", 1}, {"op", "watch"}});
  std::ofstream(dir_.file("garbage")) << std::string(4096, 'g');
  std::filesystem::copy_file(dbPath_, dir_.file("saved"));
  replaceWith(dir_.file("garbage"), dbPath_);
  EXPECT_EQ(c->readJson(), (json{{"id", 1}, {"event", "error"},
                                 {"error", {{"code", "db"}, {"message", "not a database: file is not a database"}}}}));
  moreFailingPolls(*c);
  std::ofstream(dir_.file("empty"));  // an empty file opens as a database without tables
  replaceWith(dir_.file("empty"), dbPath_);
  json second = c->readJson();
  EXPECT_EQ(second["event"], "error");
  EXPECT_EQ(second["error"]["code"], "db");
  EXPECT_NE(second["error"]["message"], "not a database: file is not a database");
  moreFailingPolls(*c);
  replaceWith(dir_.file("saved"), dbPath_);
  EXPECT_EQ(c->readJson()["event"], "resumed");
}

TEST_F(WatchTest, APollNeverOpensADatabaseSwappedForAFifo) {
  auto c = client();
  c->call({{"id", 1}, {"op", "watch"}});
  std::filesystem::copy_file(dbPath_, dir_.file("saved"));
  testing::FifoTrap fifo(dir_.file("fifo"));
  fifo.renameTo(dbPath_);
  EXPECT_EQ(c->readJson(),
            (json{{"id", 1}, {"event", "error"}, {"error", {{"code", "not_found"}, {"message", "no database at " + dbPath_}}}}));
  replaceWith(dir_.file("saved"), dbPath_);
  EXPECT_EQ(c->readJson(), (json{{"id", 1}, {"event", "resumed"}}));
  EXPECT_FALSE(fifo.opened());
}

TEST_F(WatchTest, ClosingTheConnectionEndsItsStreams) {
  auto c = client();
  c->call({{"id", 1}, {"op", "watch"}});
  c->call({{"id", 2}, {"op", "watch"}});
  EXPECT_EQ(server_->runningWatches(), 2);
  c->close();
  receive("nobody listens");
  EXPECT_TRUE(watchesEnd());
}

TEST_F(WatchTest, FailedEventWriteEndsTheStreamAtItsNextPoll) {
  auto c = client();
  c->call({{"id", 1}, {"op", "watch"}});
  // The client stops reading but keeps its end open: the reader thread sees nothing, only the
  // stream's next write fails.
  ::shutdown(c->fd(), SHUT_RD);
  receive("undeliverable");
  EXPECT_TRUE(watchesEnd());
}

TEST_F(WatchTest, StopEndsEveryStream) {
  auto first = client(), second = client();
  first->call({{"id", 1}, {"op", "watch"}});
  second->call({{"id", 2}, {"op", "watch"}});
  EXPECT_EQ(server_->runningWatches(), 2);
  server_->stop();
  EXPECT_TRUE(watchesEnd());
  receive("after stop");
  EXPECT_TRUE(first->silentFor(100ms));
}

TEST_F(WatchTest, DestroyedServerEndsItsStreams) {
  auto c = client();
  c->call({{"id", 1}, {"op", "watch"}});
  auto counter = server_->watchThreadCounter();
  server_.reset();
  EXPECT_TRUE(testing::waitUntil([&] { return counter->load() == 0; }));
}

}  // namespace
}  // namespace messagesd
