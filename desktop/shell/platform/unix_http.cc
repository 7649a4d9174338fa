#include "platform/unix_http.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/process.h"
#include "platform/utf8_text.h"

namespace zelk {

namespace {

using Clock = std::chrono::steady_clock;

struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// What is left before `deadline` in whole milliseconds, rounded up, so that 0 means it has passed.
int millisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

// Waits until `fd` is ready for `events`: 0, or the error number, EAGAIN once the deadline has
// passed. Each wait gets only what is left, so a peer that sends a byte now and then cannot
// stretch the exchange.
int waitUntil(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const int left = millisecondsLeft(deadline);
    if (left == 0) return EAGAIN;
    pollfd ready{fd, events, 0};
    const int n = ::poll(&ready, 1, left);
    if (n > 0) return 0;  // ready, or an error that the next call reports
    if (n < 0 && errno != EINTR) return errno;
  }
}

}  // namespace

UnixExchange exchangeOverUnixSocket(const std::filesystem::path& socketPath, const std::string& request,
                                    const UnixExchangeLimits& limits) {
  const Clock::time_point deadline = Clock::now() + limits.deadline;
  UnixExchange result;
  auto fail = [&result](int error) {
    result.error = systemErrorText(error);
    return result;
  };
  Socket socket{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (socket.fd < 0) return fail(errno);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& path = socketPath.native();
  if (path.empty() || path.size() >= sizeof address.sun_path || path.find('\0') != std::string::npos) {
    return fail(ENAMETOOLONG);
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  // A Unix-socket connect waits only for room in the host's backlog, and that wait ends with the
  // send time-out (then EAGAIN). A zero time-out would mean none at all.
  const auto connectMicros = std::max<long long>(1000LL * millisecondsLeft(deadline), 1);
  timeval connectTimeout{static_cast<time_t>(connectMicros / 1000000), static_cast<suseconds_t>(connectMicros % 1000000)};
  ::setsockopt(socket.fd, SOL_SOCKET, SO_SNDTIMEO, &connectTimeout, sizeof connectTimeout);
  int rc;
  do {
    rc = ::connect(socket.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return fail(errno);
  result.connected = true;

  size_t written = 0;
  while (written < request.size()) {
    ssize_t n = ::send(socket.fd, request.data() + written, request.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      written += static_cast<size_t>(n);
    } else if (errno == EAGAIN) {
      if (int error = waitUntil(socket.fd, POLLOUT, deadline)) return fail(error);
    } else if (errno != EINTR) {
      return fail(errno);
    }
  }

  std::string answer;
  char chunk[8192];
  for (;;) {
    if (int error = waitUntil(socket.fd, POLLIN, deadline)) return fail(error);
    // Never more than one byte past the cap: that byte is enough to know the answer is too long.
    size_t room = limits.maxAnswer - answer.size();
    room = room < sizeof chunk ? room + 1 : sizeof chunk;
    ssize_t n = ::recv(socket.fd, chunk, room, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return fail(errno);
    if (n == 0) break;
    answer.append(chunk, static_cast<size_t>(n));
    if (answer.size() > limits.maxAnswer) return fail(EMSGSIZE);
  }
  if (!isValidUtf8(answer)) return fail(EILSEQ);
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
