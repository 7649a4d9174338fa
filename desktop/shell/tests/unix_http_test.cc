#include "platform/unix_http.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "support/eventually.h"
#include "support/unix_http_server.h"
#include "support/recording_program.h"
#include "support/scratch_folder.h"
#include "support/update_fixtures.h"

namespace zelk {
namespace {

using namespace std::chrono_literals;
using testing::ScratchFolder;
using testing::UnixHttpServer;

// Far more than any answer here needs; the cases about the limits give their own.
const UnixExchangeLimits kLimits{testing::kPatience, 1 << 20};
const std::string kHead = "HTTP/1.0 200 OK\r\n\r\n";
const std::string kTimedOut = "Resource temporarily unavailable (os error 11)";

TEST(ParseHttpAnswer, ReadsStatusAndBodyOrSaysWhatIsMissing) {
  struct Case {
    std::string answer;
    bool ok;
    uint16_t status;
    std::string bodyOrError;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n{}", true, 200, "{}"},
      {"HTTP/1.0 204 No Content\r\n\r\n", true, 204, ""},
      {"HTTP/9 +503 x\r\nA: b\r\n\r\nbody\r\n\r\nmore", true, 503, "body\r\n\r\nmore"},
      {"  HTTP/1.0   200\tOK\n\r\n\r\n", true, 200, ""},
      {"200\r\n\r\n{}", false, 0, "no HTTP status"},
      {"HTTP/1.0 000200 OK\r\n\r\n", true, 200, ""},
      {"HTTP/1.0 +0065535 x\r\n\r\n", true, 65535, ""},
      {"HTTP/1.0 65536 x\r\n\r\n", false, 0, "no HTTP status"},
      {"HTTP/1.0 99999999999999999999200 x\r\n\r\n", false, 0, "no HTTP status"},
      {"HTTP/1.0 70000 Big\r\n\r\n", false, 0, "no HTTP status"},
      {"HTTP/1.0 2x0 OK\r\n\r\n", false, 0, "no HTTP status"},
      {"HTTP/1.0 + OK\r\n\r\n", false, 0, "no HTTP status"},
      {"HTTP/1.0 200 OK\r\n{}", false, 0, "no HTTP header end"},
      {"", false, 0, "no HTTP header end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    HttpAnswer a = parseHttpAnswer(c.answer);
    EXPECT_EQ(a.ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(a.status, c.status);
      EXPECT_EQ(a.body, c.bodyOrError);
    } else {
      EXPECT_EQ(a.error, c.bodyOrError);
    }
  }
}

TEST(UnixExchange, SendsTheRequestWholeAndReadsUntilTheHostCloses) {
  ScratchFolder dir;
  std::string big(300000, 'x');
  UnixHttpServer server(dir / "run/gateway.sock", {std::string("HTTP/1.0 200 OK\r\n\r\n") + big});
  std::string request = "POST /local/tray HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc";
  UnixExchange e = exchangeOverUnixSocket(dir / "run/gateway.sock", request, kLimits);
  ASSERT_TRUE(e.ok) << e.error;
  EXPECT_EQ(e.answer, "HTTP/1.0 200 OK\r\n\r\n" + big);
  EXPECT_EQ(server.requests(), std::vector<std::string>{request});
}

TEST(UnixExchange, NoSocketOrAnOverlongPathIsNotConnected) {
  ScratchFolder dir;
  UnixExchange missing = exchangeOverUnixSocket(dir / "run/gateway.sock", "x", kLimits);
  EXPECT_FALSE(missing.connected);
  EXPECT_EQ(missing.error, "No such file or directory (os error 2)");
  UnixExchange tooLong = exchangeOverUnixSocket(dir / std::string(120, 's'), "x", kLimits);
  EXPECT_FALSE(tooLong.connected);
  EXPECT_EQ(tooLong.error, "File name too long (os error 36)");
}

TEST(UnixExchange, AnswerThatIsNotUtf8OrNeverComesFails) {
  ScratchFolder dir;
  // A stray byte, an overlong "/", a surrogate, a character cut short.
  for (std::string bad : {"\xFF", "\xC0\xAF", "\xED\xA0\x80", "cut \xE2\x80"}) {
    UnixHttpServer server(dir / "a.sock", {"HTTP/1.0 200 OK\r\n\r\n" + bad});
    UnixExchange e = exchangeOverUnixSocket(dir / "a.sock", "GET\r\n\r\n", kLimits);
    EXPECT_TRUE(e.connected);
    EXPECT_FALSE(e.ok);
    EXPECT_EQ(e.error, "Invalid or incomplete multibyte or wide character (os error 84)");
  }
  UnixHttpServer fine(dir / "c.sock",
                      {std::string("HTTP/1.0 200 OK\r\n\r\n\"Zelk 0.1.34 · up to date\" \xF0\x9F\x98\x80")});
  EXPECT_TRUE(exchangeOverUnixSocket(dir / "c.sock", "GET\r\n\r\n", kLimits).ok);
  UnixHttpServer silent(dir / "b.sock", {std::nullopt});
  UnixExchange e = exchangeOverUnixSocket(dir / "b.sock", "GET\r\n\r\n", {200ms, kLimits.maxAnswer});
  EXPECT_TRUE(e.connected);
  EXPECT_FALSE(e.ok);
  EXPECT_EQ(e.error, "Resource temporarily unavailable (os error 11)");
}

TEST(UnixExchange, AnAnswerOfExactlyTheCapIsTakenAndOneByteMoreIsNot) {
  ScratchFolder dir;
  const size_t cap = 100000;  // more than one read takes
  for (size_t size : {cap, cap + 1}) {
    SCOPED_TRACE(size);
    const std::string answer = kHead + std::string(size - kHead.size(), 'x');
    UnixHttpServer host(dir / "a.sock", {answer});
    UnixExchange e = exchangeOverUnixSocket(dir / "a.sock", "GET\r\n\r\n", {testing::kPatience, cap});
    EXPECT_TRUE(e.connected);
    if (size == cap) {
      ASSERT_TRUE(e.ok) << e.error;
      EXPECT_TRUE(e.answer == answer);
    } else {
      EXPECT_FALSE(e.ok);
      EXPECT_EQ(e.error, "Message too long (os error 90)");
      EXPECT_EQ(e.answer.size(), 0u);
    }
  }
}

TEST(UnixExchange, AFloodingHostIsCutOneBytePastTheCap) {
  ScratchFolder dir;
  const size_t cap = 1 << 20;
  // The host would stop by itself only far past the cap (so that a client without one fails
  // rather than hangs); it counts what it got out before the client left.
  const size_t flood = 64 * cap;
  std::atomic<size_t> sent{0};
  std::optional<UnixHttpServer> host;
  host.emplace(dir / "a.sock", [&](UnixHttpServer::Connection& connection) {
    const std::string block(64 << 10, 'x');
    if (!connection.send(kHead)) return;
    while (sent < flood && connection.send(block)) sent += block.size();
  });
  UnixExchange e = exchangeOverUnixSocket(dir / "a.sock", "GET\r\n\r\n", {testing::kPatience, cap});
  host.reset();
  EXPECT_TRUE(e.connected);
  EXPECT_FALSE(e.ok);
  EXPECT_EQ(e.error, "Message too long (os error 90)");
  // The cap and what the socket's buffers held when the client left, with room to spare.
  EXPECT_LT(sent, 4 * cap);
}

TEST(UnixExchange, ADrippingHostIsCutAtTheDeadlineOfTheWholeExchange) {
  ScratchFolder dir;
  // A byte every 10 ms: a time-out per read would never fire. The host gives up by itself only
  // after the tests' patience, so that a client without the deadline fails rather than hangs.
  UnixHttpServer host(dir / "a.sock", [](UnixHttpServer::Connection& connection) {
    if (!connection.send(kHead)) return;
    for (int i = 0; i < 6000 && connection.pause(10ms) && connection.send("x"); ++i) {
    }
  });
  UnixExchange e = exchangeOverUnixSocket(dir / "a.sock", "GET\r\n\r\n", {300ms, 1 << 20});
  EXPECT_TRUE(e.connected);
  EXPECT_FALSE(e.ok);
  EXPECT_EQ(e.error, kTimedOut);
}

// A host that listens but never takes a connection: its backlog holds one connection, and the
// connection after that waits for room. After the tests' patience the listener goes away, so
// that a client without a deadline fails rather than hangs.
class NeverAcceptingHost {
 public:
  explicit NeverAcceptingHost(const std::filesystem::path& path) : path_(path) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = addressOf(path);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 0) != 0)
      throw std::runtime_error("listener setup failed");
    watchdog_ = std::thread([this] {
      std::unique_lock<std::mutex> guard(lock_);
      if (!stopped_.wait_for(guard, testing::kPatience, [this] { return stopping_; })) closeListener();
    });
  }
  ~NeverAcceptingHost() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      stopping_ = true;
    }
    stopped_.notify_all();
    watchdog_.join();
    closeListener();
    if (queued_ >= 0) ::close(queued_);
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  // Takes the one place in the backlog.
  void fillBacklog() {
    queued_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = addressOf(path_);
    if (::connect(queued_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("backlog connect failed");
  }

 private:
  static sockaddr_un addressOf(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
  }
  void closeListener() {
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
  }

  std::filesystem::path path_;
  int listener_ = -1;
  int queued_ = -1;
  std::mutex lock_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::thread watchdog_;
};

TEST(UnixExchange, AHostThatTakesNothingCannotHoldTheConnectOrTheWritePastTheDeadline) {
  struct Case {
    const char* name;
    bool backlogFull;     // the connect waits for room
    size_t requestBytes;  // more than the socket's buffers hold: the write waits for a reader
    bool connected;
  } cases[] = {
      {"connect", true, 10, false},
      {"write", false, 16 << 20, true},
  };
  ScratchFolder dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NeverAcceptingHost host(dir / "a.sock");
    if (c.backlogFull) host.fillBacklog();
    UnixExchange e = exchangeOverUnixSocket(dir / "a.sock", std::string(c.requestBytes, 'x'), {300ms, 1 << 20});
    EXPECT_EQ(e.connected, c.connected);
    EXPECT_FALSE(e.ok);
    EXPECT_EQ(e.error, kTimedOut);
  }
}

}  // namespace
}  // namespace zelk
