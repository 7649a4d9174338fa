#include "platform/unix_http.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/process.h"
#include "platform/utf8_text.h"

namespace zelk {

namespace {

struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

UnixExchange exchangeOverUnixSocket(const std::filesystem::path& socketPath, const std::string& request,
                                    std::chrono::milliseconds readTimeout) {
  UnixExchange result;
  Socket socket{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (socket.fd < 0) {
    result.error = systemErrorText(errno);
    return result;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& path = socketPath.native();
  if (path.empty() || path.size() >= sizeof address.sun_path || path.find('\0') != std::string::npos) {
    result.error = systemErrorText(ENAMETOOLONG);
    return result;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  int rc;
  do {
    rc = ::connect(socket.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    result.error = systemErrorText(errno);
    return result;
  }
  result.connected = true;

  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(readTimeout).count();
  timeval timeout{static_cast<time_t>(micros / 1000000), static_cast<suseconds_t>(micros % 1000000)};
  ::setsockopt(socket.fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  size_t written = 0;
  while (written < request.size()) {
    ssize_t n = ::send(socket.fd, request.data() + written, request.size() - written, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result.error = systemErrorText(errno);
      return result;
    }
    written += static_cast<size_t>(n);
  }

  std::string answer;
  char chunk[8192];
  for (;;) {
    ssize_t n = ::recv(socket.fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result.error = systemErrorText(errno);
      return result;
    }
    if (n == 0) break;
    answer.append(chunk, static_cast<size_t>(n));
  }
  if (!isValidUtf8(answer)) {
    result.error = systemErrorText(EILSEQ);
    return result;
  }
  result.ok = true;
  result.answer = std::move(answer);
  return result;
}

HttpAnswer parseHttpAnswer(const std::string& answer) {
  HttpAnswer result;
  size_t end = answer.find("\r\n\r\n");
  if (end == std::string::npos) {
    result.error = "no HTTP header end";
    return result;
  }
  std::string head = answer.substr(0, end);
  std::string line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();

  // The second whitespace-separated word.
  size_t i = 0;
  while (i < line.size() && isSpace(line[i])) ++i;
  while (i < line.size() && !isSpace(line[i])) ++i;
  while (i < line.size() && isSpace(line[i])) ++i;
  size_t wordEnd = i;
  while (wordEnd < line.size() && !isSpace(line[wordEnd])) ++wordEnd;
  std::string word = line.substr(i, wordEnd - i);
  if (!word.empty() && word[0] == '+') word.erase(0, 1);
  // Leading zeros are allowed, as in any decimal reading; only the value must fit 16 bits.
  bool reads = !word.empty();
  uint32_t status = 0;
  for (char c : word) {
    if (c < '0' || c > '9' || status > 65535) reads = false;
    else status = status * 10 + static_cast<uint32_t>(c - '0');
  }
  if (!reads || status > 65535) {
    result.error = "no HTTP status";
    return result;
  }
  result.ok = true;
  result.status = static_cast<uint16_t>(status);
  result.body = answer.substr(end + 4);
  return result;
}

}  // namespace zelk
