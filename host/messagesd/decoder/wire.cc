#include "decoder/wire.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace messagesd::wire {
namespace {

constexpr size_t kHeadBytes = 8;

// Milliseconds until `deadline` for poll: -1 for never, 0 once it has passed.
int pollTimeout(Deadline deadline) {
  if (deadline == Deadline::max()) return -1;
  const Deadline now = std::chrono::steady_clock::now();
  if (deadline <= now) return 0;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
  return static_cast<int>(std::min<int64_t>(left.count(), INT_MAX));
}

// Waits until the socket is ready for `events`; false at the deadline, on an error, or once the
// peer of `hangup` (when given) has closed it, with the reason in `why`.
bool ready(int socket, short events, Deadline deadline, int hangup = -1, Stop* why = nullptr) {
  for (;;) {
    // Nothing is asked of `hangup`: only a hang-up, which poll always reports, ends the wait.
    pollfd p[2] = {{socket, events, 0}, {hangup, 0, 0}};
    const int n = ::poll(p, hangup >= 0 ? 2 : 1, pollTimeout(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      if (why) *why = Stop::deadline;
      return false;
    }
    if (n < 0) {
      if (why) *why = Stop::broken;
      return false;
    }
    if (hangup >= 0 && (p[1].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
      if (why) *why = Stop::abandoned;
      return false;
    }
    // Any event, a hang-up or an error included, is for the next read or write to tell.
    return true;
  }
}

void putLength(char* at, size_t n) {
  const auto v = static_cast<uint32_t>(n);
  at[0] = static_cast<char>(v >> 24);
  at[1] = static_cast<char>(v >> 16);
  at[2] = static_cast<char>(v >> 8);
  at[3] = static_cast<char>(v);
}

size_t getLength(const char* at) {
  const auto* b = reinterpret_cast<const unsigned char*>(at);
  return (size_t{b[0]} << 24) | (size_t{b[1]} << 16) | (size_t{b[2]} << 8) | size_t{b[3]};
}

// What a receive gathers besides the bytes, and what it watches.
struct Receiving {
  UniqueFd& fd;
  pid_t& sender;
  Deadline deadline;
  int hangup;
  Stop* why;
};

// Reads exactly `n` bytes into `out`, taking at most one descriptor along the way.
bool readExactly(int socket, char* out, size_t n, Receiving& r) {
  UniqueFd& fd = r.fd;
  size_t got = 0;
  while (got < n) {
    if (!ready(socket, POLLIN, r.deadline, r.hangup, r.why)) return false;
    iovec io{out + got, n - got};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4) + CMSG_SPACE(sizeof(ucred))];
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t count = ::recvmsg(socket, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (count <= 0) {
      if (r.why) *r.why = Stop::closed;
      return false;
    }
    bool refused = (msg.msg_flags & MSG_CTRUNC) != 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
        ucred credentials;
        std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
        if (r.sender == 0) r.sender = credentials.pid;
        continue;
      }
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int received;
        std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof received);
        UniqueFd owned(received);
        if (fd) {
          refused = true;  // more than one: every one is closed
        } else {
          fd = std::move(owned);
        }
      }
    }
    if (refused) {
      if (r.why) *r.why = Stop::broken;
      return false;
    }
    got += static_cast<size_t>(count);
  }
  return true;
}

// Writes the parts one after another, without copying them into one buffer first; `fd` goes
// with the first byte.
bool writeAll(int socket, std::initializer_list<std::string_view> parts, int fd, Deadline deadline) {
  std::vector<iovec> left;
  for (std::string_view part : parts) {
    if (!part.empty()) left.push_back({const_cast<char*>(part.data()), part.size()});
  }
  size_t first = 0;
  bool fdSent = fd < 0;
  while (first < left.size()) {
    if (!ready(socket, POLLOUT, deadline)) return false;
    msghdr msg{};
    msg.msg_iov = left.data() + first;
    msg.msg_iovlen = left.size() - first;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (!fdSent) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    ssize_t w = ::sendmsg(socket, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (w <= 0) return false;
    fdSent = true;
    for (; first < left.size() && static_cast<size_t>(w) >= left[first].iov_len; ++first)
      w -= static_cast<ssize_t>(left[first].iov_len);
    if (first < left.size()) {
      left[first].iov_base = static_cast<char*>(left[first].iov_base) + w;
      left[first].iov_len -= static_cast<size_t>(w);
    }
  }
  return true;
}

}  // namespace

bool send(int socket, std::string_view json, std::string_view blob, int fd, Deadline deadline) {
  if (json.size() > UINT32_MAX || blob.size() > UINT32_MAX) return false;
  char head[kHeadBytes];
  putLength(head, json.size());
  putLength(head + 4, blob.size());
  return writeAll(socket, {std::string_view(head, sizeof head), json, blob}, fd, deadline);
}

std::optional<Waiting> peek(int socket) {
  char head[kHeadBytes];
  int pending = 0;
  if (::recv(socket, head, sizeof head, MSG_PEEK | MSG_DONTWAIT) != static_cast<ssize_t>(sizeof head) ||
      ::ioctl(socket, FIONREAD, &pending) != 0)
    return std::nullopt;
  const size_t bytes = getLength(head) + getLength(head + 4);
  return Waiting{bytes, static_cast<size_t>(pending) >= sizeof head + bytes};
}

std::optional<Frame> receive(int socket, size_t maxBytes, Deadline deadline, int hangup, Stop* why) {
  if (why) *why = Stop::none;
  Frame frame;
  Receiving r{frame.fd, frame.sender, deadline, hangup, why};
  char head[kHeadBytes];
  if (!readExactly(socket, head, sizeof head, r)) return std::nullopt;
  const size_t jsonBytes = getLength(head), blobBytes = getLength(head + 4);
  if (jsonBytes > maxBytes || blobBytes > maxBytes - jsonBytes) {
    if (why) *why = Stop::broken;
    return std::nullopt;
  }
  frame.json.resize(jsonBytes);
  frame.blob.resize(blobBytes);
  if (!readExactly(socket, frame.json.data(), jsonBytes, r)) return std::nullopt;
  if (!readExactly(socket, frame.blob.data(), blobBytes, r)) return std::nullopt;
  return frame;
}

}  // namespace messagesd::wire
