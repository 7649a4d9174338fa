/*
 * Wraps one socket descriptor for newline-delimited JSON replies: send serialises, sendLine writes
 * under the mutex, finish shuts down and closes. Any failed write marks the connection closed, and
 * later replies are then dropped silently.
 */
#include "service/connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace messagesd {

std::string compactJson(const nlohmann::json& object) {
  // Invalid UTF-8 is replaced rather than thrown, so a reply containing a bad byte still goes out.
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Connection::Connection(int fd) : fd_(fd) {}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

void Connection::send(const nlohmann::json& object) {
  std::string line;
  try {
    line = compactJson(object);
    line.push_back('\n');
  } catch (...) {
    return;
  }
  sendLine(line);
}

void Connection::sendLine(const std::string& line) {
  std::lock_guard<std::mutex> guard(lock_);
  if (closed_ || fd_ < 0) return;
  size_t done = 0;
  while (done < line.size()) {
    // MSG_NOSIGNAL: a client that vanished must not kill the process with SIGPIPE.
    ssize_t n = ::send(fd_, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      closed_ = true;
      return;
    }
  }
}

bool Connection::closed() const {
  std::lock_guard<std::mutex> guard(lock_);
  return closed_;
}

void Connection::finish() {
  std::lock_guard<std::mutex> guard(lock_);
  if (!closed_) {
    closed_ = true;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace messagesd
