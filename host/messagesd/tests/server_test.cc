#include "service/server.h"

#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/helper_error.h"
#include "base/sanitizers.h"
#include "service/connection.h"
#include "tests/support/patience.h"
#include "tests/support/server_harness.h"
#include "tests/support/socket_client.h"

namespace messagesd {
namespace {

using nlohmann::json;
using testing::ScratchDir;
using testing::ScriptedHandler;
using testing::SocketClient;
using namespace std::chrono_literals;

const json kNotAnObject = json::parse(R"({"id":null,"ok":false,"error":{"code":"bad_request","message":"not a JSON object"}})");

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    socketPath_ = dir_.file("run/s.sock");
    server_ = Server::make(testing::testConfig(socketPath_), handler_);
    server_->setLog([](const std::string&) {});
    server_->start();
  }
  // A request still held would keep its connection thread waiting past the test.
  void TearDown() override { handler_->release(); }

  ScratchDir dir_;
  std::string socketPath_;
  std::shared_ptr<ScriptedHandler> handler_ = std::make_shared<ScriptedHandler>();
  std::shared_ptr<Server> server_;
};

TEST_F(ServerTest, SeveralRequestsInOneWriteAreAnsweredInOrderAndEmptyLinesIgnored) {
  SocketClient client(socketPath_);
  client.write(R"({"id":1,"op":"echo"})" "\n\n\n" R"({"id":2,"op":"sleep","args":{"ms":50}})" "\n"
               R"({"id":3,"op":"echo","args":{"k":"v"}})" "\n");
  json first = client.readJson(), second = client.readJson(), third = client.readJson();
  EXPECT_EQ(first, (json{{"id", 1}, {"ok", true}, {"result", {{"op", "echo"}, {"args", json::object()}}}}));
  EXPECT_EQ(second, (json{{"id", 2}, {"ok", true}, {"result", json::object()}}));
  EXPECT_EQ(third["result"]["args"], (json{{"k", "v"}}));
  EXPECT_TRUE(client.silentFor(100ms));
  EXPECT_EQ(handler_->ops(), (std::vector<std::string>{"echo", "sleep", "echo"}));
}

TEST_F(ServerTest, RepliesAreCompactSingleLines) {
  SocketClient client(socketPath_);
  client.request({{"id", "x"}, {"op", "echo"}, {"args", {{"list", {1, 2}}, {"text", "a b\nc"}}}});
  auto line = client.readLine();
  ASSERT_TRUE(line);
  EXPECT_EQ(line->find(": "), std::string::npos);
  EXPECT_EQ(line->find(", "), std::string::npos);
  EXPECT_EQ(json::parse(*line)["result"]["args"]["text"], "a b\nc");
}

TEST_F(ServerTest, RequestSplitAcrossWritesIsOneRequest) {
  SocketClient client(socketPath_);
  client.write(R"({"id":5,)");
  EXPECT_TRUE(client.silentFor(50ms));
  client.write(R"("op":"echo"})" "\n");
  EXPECT_EQ(client.readJson()["id"], 5);
}

TEST_F(ServerTest, LinesThatAreNotJsonObjectsGetTheFixedReplyAndTheConnectionStaysUsable) {
  const char* lines[] = {"[1,2]", "42", R"({"id":1,"op":)", "not json", "\"text\"", "null",
                         "{\"id\":1,\"op\":\"echo\",\"x\":\"\xff\"}"};
  SocketClient client(socketPath_);
  for (const char* line : lines) {
    client.write(std::string(line) + "\n");
    EXPECT_EQ(client.readJson(), kNotAnObject) << line;
  }
  EXPECT_EQ(client.call({{"id", 9}, {"op", "echo"}})["ok"], true);
}

TEST_F(ServerTest, IdIsEchoedWhateverItsType) {
  const json ids[] = {"abc", 17, -2.5, json{{"a", json::array({1, "b"})}}, json::array({1, 2}), true, nullptr};
  SocketClient client(socketPath_);
  for (const json& id : ids) {
    EXPECT_EQ(client.call({{"id", id}, {"op", "echo"}})["id"], id) << id;
    EXPECT_EQ(client.call({{"id", id}, {"op", "fail"}, {"args", {{"code", "c"}}}})["id"], id) << id;
  }
  client.write(R"({"op":"echo"})" "\n");
  json reply = client.readJson();
  ASSERT_TRUE(reply.contains("id"));
  EXPECT_TRUE(reply["id"].is_null());
}

TEST_F(ServerTest, OpThatIsNotTextAndArgsThatAreNotAnObjectCountAsEmpty) {
  SocketClient client(socketPath_);
  json reply = client.call({{"id", 1}, {"op", 12}});
  EXPECT_EQ(reply["error"], (json{{"code", "bad_request"}, {"message", "unknown op "}}));
  reply = client.call({{"id", 2}, {"op", "echo"}, {"args", json::array({1})}});
  EXPECT_EQ(reply["result"]["args"], json::object());
  reply = client.call({{"id", 3}, {"op", "echo"}, {"args", "text"}});
  EXPECT_EQ(reply["result"]["args"], json::object());
}

TEST_F(ServerTest, HandlerFailuresBecomeErrorReplies) {
  SocketClient client(socketPath_);
  EXPECT_EQ(client.call({{"id", 1}, {"op", "fail"}, {"args", {{"code", "not_found"}, {"message", "gone"}}}}),
            (json{{"id", 1}, {"ok", false}, {"error", {{"code", "not_found"}, {"message", "gone"}}}}));
  EXPECT_EQ(client.call({{"id", 2}, {"op", "throw"}, {"args", {{"message", "disk on fire"}}}}),
            (json{{"id", 2}, {"ok", false}, {"error", {{"code", "db"}, {"message", "disk on fire"}}}}));
  EXPECT_EQ(client.call({{"id", 3}, {"op", "echo"}})["ok"], true);
}

TEST_F(ServerTest, ResultTextThatIsNotUtf8IsReplacedNotDropped) {
  SocketClient client(socketPath_);
  json reply = client.call({{"id", 1}, {"op", "badText"}});
  EXPECT_EQ(reply["result"]["text"], "ok\xEF\xBF\xBD\xEF\xBF\xBD");
}

// A request line padded with blanks to exactly `size` bytes.
std::string paddedRequest(int id, size_t size) {
  std::string line = R"({"id":)" + std::to_string(id) + R"(,"op":"echo"})";
  line.insert(line.size() - 1, std::string(size - line.size(), ' '));
  return line;
}

TEST_F(ServerTest, LineOfExactlyTheLimitIsServedEvenWhenItsNewlineComesLater) {
  SocketClient client(socketPath_);
  client.write(paddedRequest(1, 65536));
  EXPECT_TRUE(client.silentFor(100ms));
  client.write("\n");
  EXPECT_EQ(client.readJson()["id"], 1);
}

TEST_F(ServerTest, MoreThanTheLimitWithoutNewlineClosesWithoutReply) {
  SocketClient client(socketPath_);
  client.write(std::string(70000, 'x'));
  EXPECT_TRUE(client.waitForEnd());
}

TEST_F(ServerTest, CompleteRequestsBeforeAnOversizedRemainderAreStillAnswered) {
  SocketClient client(socketPath_);
  client.write(R"({"id":1,"op":"echo"})" "\n" + std::string(65537, 'x'));
  EXPECT_EQ(client.readJson()["id"], 1);
  EXPECT_TRUE(client.waitForEnd());
}

TEST_F(ServerTest, ConnectionsAreServedIndependently) {
  SocketClient slow(socketPath_), quick(socketPath_);
  slow.request({{"id", "slow"}, {"op", "hold"}});
  ASSERT_TRUE(handler_->waitUntilHolding());
  EXPECT_EQ(quick.call({{"id", "quick"}, {"op", "echo"}})["id"], "quick");
  EXPECT_TRUE(slow.silentFor(10ms)) << "the held request must still be running";
  handler_->release();
  EXPECT_EQ(slow.readJson()["id"], "slow");
}

TEST_F(ServerTest, WatchGoesToTheWatchHandlerOnTheSameConnection) {
  SocketClient client(socketPath_);
  EXPECT_EQ(client.call({{"id", {{"w", 1}}}, {"op", "watch"}, {"args", {{"sinceRowId", 3}}}}),
            (json{{"id", {{"w", 1}}}, {"ok", true}, {"result", {{"rowId", 7}}}}));
  auto connection = handler_->lastWatchConnection();
  ASSERT_TRUE(connection);
  connection->send({{"id", 1}, {"event", "cursor"}, {"rowId", 8}});
  EXPECT_EQ(client.readJson(), (json{{"id", 1}, {"event", "cursor"}, {"rowId", 8}}));
  EXPECT_EQ(client.call({{"id", 2}, {"op", "echo"}})["id"], 2);
}

TEST_F(ServerTest, ClosedClientMarksTheConnectionClosedForWatchWriters) {
  SocketClient client(socketPath_);
  client.call({{"id", 1}, {"op", "watch"}});
  auto connection = handler_->lastWatchConnection();
  client.close();
  EXPECT_TRUE(testing::waitUntil([&] { return connection->closed(); }));
  connection->send({{"id", 1}, {"event", "cursor"}});  // dropped, no crash, no signal
}

TEST_F(ServerTest, StopRefusesNewClientsRemovesTheSocketAndKeepsOpenConnections) {
  SocketClient open(socketPath_);
  EXPECT_EQ(open.call({{"id", 1}, {"op", "echo"}})["ok"], true);
  server_->stop();
  EXPECT_FALSE(std::filesystem::exists(socketPath_));
  EXPECT_NE(SocketClient::tryConnect(socketPath_), 0);
  EXPECT_EQ(open.call({{"id", 2}, {"op", "echo"}})["id"], 2);
  server_->stop();  // twice is harmless
}

TEST_F(ServerTest, DestroyingTheServerEndsItsConnectionsAtTheirNextLine) {
  SocketClient client(socketPath_);
  EXPECT_EQ(client.call({{"id", 1}, {"op", "echo"}})["ok"], true);
  server_.reset();
  // The connection thread may hold the last reference for a moment after its reply.
  EXPECT_TRUE(testing::waitUntil([&] { return !std::filesystem::exists(socketPath_); }));
  client.request({{"id", 2}, {"op", "echo"}});
  EXPECT_TRUE(client.waitForEnd());
}

TEST_F(ServerTest, SocketIs0600AndCreatedFoldersAre0700) {
  EXPECT_TRUE(S_ISSOCK(modeOf(socketPath_)));
  EXPECT_EQ(modeOf(socketPath_) & 0777, 0600u);
  EXPECT_EQ(modeOf(dir_.file("run")) & 0777, 0700u);
}

TEST(ServerStart, CreatesEveryMissingFolder0700AndLeavesExistingOnesAlone) {
  ScratchDir dir;
  ::chmod(dir.path().c_str(), 0755);
  std::string path = dir.file("a/b/c/s");
  auto server = Server::make(testing::testConfig(path), std::make_shared<ScriptedHandler>());
  server->start();
  EXPECT_EQ(modeOf(dir.path()) & 0777, 0755u);
  for (const char* folder : {"a", "a/b", "a/b/c"}) EXPECT_EQ(modeOf(dir.file(folder)) & 0777, 0700u) << folder;
  SocketClient client(path);
  EXPECT_EQ(client.call({{"id", 1}, {"op", "echo"}})["ok"], true);
}

TEST(ServerStart, PathOf103BytesStartsAnd104FailsBeforeTouchingAnything) {
  ScratchDir dir;
  std::string base = dir.file("sub/");
  std::string ok = base + std::string(103 - base.size(), 's');
  ASSERT_EQ(ok.size(), 103u);
  {
    auto server = Server::make(testing::testConfig(ok), std::make_shared<ScriptedHandler>());
    server->start();
    EXPECT_EQ(SocketClient::tryConnect(ok), 0);
  }
  std::string tooLong = dir.file("other/") + std::string(103 - dir.file("other/").size() + 1, 's');
  ASSERT_EQ(tooLong.size(), 104u);
  auto server = Server::make(testing::testConfig(tooLong), std::make_shared<ScriptedHandler>());
  try {
    server->start();
    FAIL() << "a 104-byte path must not start";
  } catch (const HelperError& e) {
    EXPECT_EQ(e.code(), "bad_request");
    EXPECT_EQ(e.message(), "socket path too long: " + tooLong);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("other")));
}

// An empty path names no file: Linux would bind an address outside the file system that no
// client can find by path, and the server would seem to serve.
TEST(ServerStart, EmptyPathFailsTheBind) {
  auto server = Server::make(testing::testConfig(""), std::make_shared<ScriptedHandler>());
  try {
    server->start();
    FAIL() << "an empty path must not start";
  } catch (const HelperError& e) {
    EXPECT_EQ(e.code(), "db");
    EXPECT_EQ(e.message(), std::string("bind  failed: ") + std::strerror(ENOENT));
  }
}

TEST(ServerStart, LengthIsCountedInUtf8Bytes) {
  ScratchDir dir;
  std::string base = dir.file("");
  std::string path = base;
  while (path.size() + 2 <= 103) path += "\xC3\xA9";  // é, two bytes
  path += std::string(104 - path.size(), 'x');
  auto server = Server::make(testing::testConfig(path), std::make_shared<ScriptedHandler>());
  EXPECT_THROW(server->start(), HelperError);
}

TEST(ServerStart, StaleSocketIsReplaced) {
  ScratchDir dir;
  std::string path = dir.file("s");
  // A socket file whose server died without cleaning up.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  ASSERT_NE(SocketClient::tryConnect(path), 0);

  auto second = Server::make(testing::testConfig(path), std::make_shared<ScriptedHandler>());
  second->start();
  SocketClient client(path);
  EXPECT_EQ(client.call({{"id", 1}, {"op", "echo"}})["ok"], true);
}

TEST(ServerStart, StoppingAnOlderServerLeavesTheSocketOfANewerOneAlone) {
  ScratchDir dir;
  std::string path = dir.file("s");
  auto older = Server::make(testing::testConfig(path), std::make_shared<ScriptedHandler>());
  older->start();
  auto newer = Server::make(testing::testConfig(path), std::make_shared<ScriptedHandler>());
  newer->start();  // takes the path over
  older.reset();
  SocketClient client(path);
  EXPECT_EQ(client.call({{"id", 1}, {"op", "echo"}})["ok"], true);
  newer->stop();
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(ServerStart, RegularFileAtTheSocketPathIsNeverDeleted) {
  ScratchDir dir;
  std::string path = dir.file("s");
  std::ofstream(path) << "precious";
  auto server = Server::make(testing::testConfig(path), std::make_shared<ScriptedHandler>());
  try {
    server->start();
    FAIL() << "bind over a regular file must fail";
  } catch (const HelperError& e) {
    EXPECT_EQ(e.code(), "db");
    EXPECT_EQ(e.message(), "bind " + path + " failed: Address already in use");
  }
  server->stop();
  server.reset();
  std::ifstream in(path);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "precious");
}

TEST(ServerStart, FolderThatCannotBeCreatedThrowsTheFileSystemError) {
  ScratchDir dir;
  std::ofstream(dir.file("file")) << "x";
  auto server = Server::make(testing::testConfig(dir.file("file/sub/s")), std::make_shared<ScriptedHandler>());
  EXPECT_THROW(server->start(), std::filesystem::filesystem_error);
}

TEST(ServerStart, StopWithoutStartIsHarmless) {
  ScratchDir dir;
  auto server = Server::make(testing::testConfig(dir.file("s")), std::make_shared<ScriptedHandler>());
  server->stop();
  EXPECT_TRUE(server->stopped());
}

const passwd& nobody() {
  static const passwd* pw = ::getpwnam("nobody");
  if (!pw) throw std::runtime_error("no user nobody");
  return *pw;
}

TEST(ServerPermissions, BindInAFolderTheUserCannotWriteFailsWithTheSystemText) {
  ScratchDir dir;
  ::chmod(dir.path().c_str(), 0755);  // root's folder: nobody may enter, not write
  std::string path = dir.file("s");
  int code = testing::runAsUser(nobody().pw_uid, nobody().pw_gid, [&] {
    auto server = Server::make(testing::testConfig(path), std::make_shared<ScriptedHandler>());
    try {
      server->start();
    } catch (const HelperError& e) {
      return e.code() == "db" && e.message() == "bind " + path + " failed: Permission denied" ? 0 : 1;
    }
    return 2;
  });
  EXPECT_EQ(code, 0);
}

TEST(ServerPermissions, ClientOfAnotherUserGetsEndOfFileAndNoReply) {
  ScratchDir dir;
  ::chmod(dir.path().c_str(), 0777);
  std::string path = dir.file("nobody/s");
  testing::ForkedServer child(path, {nobody().pw_uid, nobody().pw_gid, std::nullopt});
  ASSERT_TRUE(child.ready());

  SocketClient root(path);  // root may connect: the check is the server's, not the file's
  try {
    root.request({{"id", 1}, {"op", "echo"}});
  } catch (const std::system_error&) {
    // The server may have closed before the request went out.
  }
  EXPECT_TRUE(root.waitForEnd());

  // The same request from the server's own user is served.
  int code = testing::runAsUser(nobody().pw_uid, nobody().pw_gid, [&] {
    SocketClient own(path);
    return own.call({{"id", 1}, {"op", "echo"}})["ok"] == true ? 0 : 1;
  });
  EXPECT_EQ(code, 0);
}

TEST(ServerAccept, RunningOutOfDescriptorsPausesAcceptInsteadOfEndingIt) {
  // The sanitizers' runtime opens a pipe for each memory probe of its type checks; with no
  // descriptor left it reports sound objects as broken and aborts the server.
  if (kSanitized) GTEST_SKIP() << "needs a build without sanitizers";
  ScratchDir dir;
  std::string path = dir.file("s");
  // Room for a few connections in the child; later accepts fail with EMFILE.
  testing::ForkedServer child(path, {std::nullopt, std::nullopt, 3});
  ASSERT_TRUE(child.ready());

  std::vector<std::unique_ptr<SocketClient>> clients;
  bool stalled = false;
  for (int i = 0; i < 40 && !stalled; ++i) {
    clients.push_back(std::make_unique<SocketClient>(path));
    clients.back()->request({{"id", i}, {"op", "echo"}});
    stalled = !clients.back()->readLine(300ms);
  }
  ASSERT_TRUE(stalled) << "the descriptor limit was never reached";
  clients.front()->close();  // frees one descriptor in the server
  auto reply = clients.back()->readLine(10s);
  ASSERT_TRUE(reply) << "accept gave up after EMFILE";
  EXPECT_EQ(json::parse(*reply)["ok"], true);
}

TEST(ConnectionWrites, LinesOfConcurrentWritersNeverInterleave) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto connection = std::make_shared<Connection>(fds[0]);
  std::string big(100000, 'z');
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) connection->send({{"writer", t}, {"i", i}, {"pad", big}});
    });
  std::string all;
  size_t lines = 0;
  char buffer[65536];
  while (lines < 100) {
    ssize_t n = ::read(fds[1], buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    all.append(buffer, static_cast<size_t>(n));
    size_t nl;
    while ((nl = all.find('\n')) != std::string::npos) {
      json line = json::parse(all.substr(0, nl));
      EXPECT_EQ(line["pad"].get<std::string>().size(), big.size());
      all.erase(0, nl + 1);
      ++lines;
    }
  }
  for (auto& w : writers) w.join();
  ::close(fds[1]);
}

TEST(ConnectionWrites, FailedWriteMarksClosedAndLaterLinesAreDropped) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  Connection connection(fds[0]);
  ::close(fds[1]);
  connection.send({{"a", 1}});  // EPIPE, no SIGPIPE
  EXPECT_TRUE(connection.closed());
  connection.send({{"a", 2}});
  EXPECT_TRUE(connection.closed());
}

}  // namespace
}  // namespace messagesd

namespace messagesd {
namespace {

TEST_F(ServerTest, RequestsNestedTooDeeplyAreRefusedAndTheConnectionStaysUsable) {
  SocketClient client(socketPath_);
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // As deep as a line within the size limit can nest: copying or writing it would recurse
  // 40000 levels on the connection's stack.
  client.write(R"({"op":"echo","id":)" + nested(40000) + "}\n");
  EXPECT_EQ(client.readJson(),
            (json{{"id", nullptr}, {"ok", false}, {"error", {{"code", "bad_request"}, {"message", "request nested too deeply"}}}}));
  // The limit counts the request object itself; brackets inside strings do not count.
  client.write(R"({"op":"echo","id":)" + nested(255) + R"(,"args":{"t":"[[[[[[[[[[[[\"[[[["}})" "\n");
  json reply = client.readJson();
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["id"], json::parse(nested(255)));
  client.write(R"({"op":"echo","id":)" + nested(256) + "}\n");
  EXPECT_EQ(client.readJson()["error"]["message"], "request nested too deeply");
}

}  // namespace
}  // namespace messagesd
