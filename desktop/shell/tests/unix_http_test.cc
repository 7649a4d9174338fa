#include "platform/unix_http.h"

#include <gtest/gtest.h>

#include "support/unix_http_server.h"
#include "support/recording_program.h"
#include "support/scratch_folder.h"
#include "support/update_fixtures.h"

namespace zelk {
namespace {

using namespace std::chrono_literals;
using testing::ScratchFolder;
using testing::UnixHttpServer;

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
  UnixExchange e = exchangeOverUnixSocket(dir / "run/gateway.sock", request, 10s);
  ASSERT_TRUE(e.ok) << e.error;
  EXPECT_EQ(e.answer, "HTTP/1.0 200 OK\r\n\r\n" + big);
  EXPECT_EQ(server.requests(), std::vector<std::string>{request});
}

TEST(UnixExchange, NoSocketOrAnOverlongPathIsNotConnected) {
  ScratchFolder dir;
  UnixExchange missing = exchangeOverUnixSocket(dir / "run/gateway.sock", "x", 1s);
  EXPECT_FALSE(missing.connected);
  EXPECT_EQ(missing.error, "No such file or directory (os error 2)");
  UnixExchange tooLong = exchangeOverUnixSocket(dir / std::string(120, 's'), "x", 1s);
  EXPECT_FALSE(tooLong.connected);
  EXPECT_EQ(tooLong.error, "File name too long (os error 36)");
}

TEST(UnixExchange, AnswerThatIsNotUtf8OrNeverComesFails) {
  ScratchFolder dir;
  // A stray byte, an overlong "/", a surrogate, a character cut short.
  for (std::string bad : {"\xFF", "\xC0\xAF", "\xED\xA0\x80", "cut \xE2\x80"}) {
    UnixHttpServer server(dir / "a.sock", {"HTTP/1.0 200 OK\r\n\r\n" + bad});
    UnixExchange e = exchangeOverUnixSocket(dir / "a.sock", "GET\r\n\r\n", 10s);
    EXPECT_TRUE(e.connected);
    EXPECT_FALSE(e.ok);
    EXPECT_EQ(e.error, "Invalid or incomplete multibyte or wide character (os error 84)");
  }
  UnixHttpServer fine(dir / "c.sock",
                      {std::string("HTTP/1.0 200 OK\r\n\r\n\"Zelk 0.1.34 · up to date\" \xF0\x9F\x98\x80")});
  EXPECT_TRUE(exchangeOverUnixSocket(dir / "c.sock", "GET\r\n\r\n", 10s).ok);
  UnixHttpServer silent(dir / "b.sock", {std::nullopt});
  UnixExchange e = exchangeOverUnixSocket(dir / "b.sock", "GET\r\n\r\n", 200ms);
  EXPECT_TRUE(e.connected);
  EXPECT_FALSE(e.ok);
  EXPECT_EQ(e.error, "Resource temporarily unavailable (os error 11)");
}

}  // namespace
}  // namespace zelk
