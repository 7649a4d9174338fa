#include "tests/support/socket_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace messagesd::testing {
namespace {

int connectTo(const std::string& path, int* err) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    ::close(fd);
    *err = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    *err = errno;
    ::close(fd);
    return -1;
  }
  *err = 0;
  return fd;
}

}  // namespace

SocketClient::SocketClient(const std::string& path) {
  int err = 0;
  fd_ = connectTo(path, &err);
  if (fd_ < 0) throw std::system_error(err, std::generic_category(), "connect " + path);
}

SocketClient::~SocketClient() { close(); }

int SocketClient::tryConnect(const std::string& path) {
  int err = 0;
  int fd = connectTo(path, &err);
  if (fd >= 0) ::close(fd);
  return err;
}

void SocketClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void SocketClient::write(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::system_error(errno, std::generic_category(), "write");
    done += static_cast<size_t>(n);
  }
}

void SocketClient::request(const nlohmann::json& object) { write(object.dump() + "\n"); }

bool SocketClient::fill(std::chrono::steady_clock::time_point deadline) {
  if (ended_) return false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }
}

std::optional<std::string> SocketClient::readLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    if (!fill(deadline)) return std::nullopt;
  }
}

nlohmann::json SocketClient::readJson(std::chrono::milliseconds timeout) {
  auto line = readLine(timeout);
  if (!line) throw std::runtime_error("no reply line");
  return nlohmann::json::parse(*line);
}

nlohmann::json SocketClient::call(const nlohmann::json& object) {
  request(object);
  return readJson();
}

bool SocketClient::waitForEnd(std::chrono::milliseconds timeout) {
  if (!buffer_.empty()) return false;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ended_) {
    if (fill(deadline)) return false;
    if (std::chrono::steady_clock::now() >= deadline && !ended_) return false;
  }
  return buffer_.empty();
}

bool SocketClient::silentFor(std::chrono::milliseconds quiet) {
  if (!buffer_.empty()) return false;
  return !fill(std::chrono::steady_clock::now() + quiet) && buffer_.empty();
}

}  // namespace messagesd::testing
