#include "unix_http_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace zelk::testing {

namespace {

class HandAnswer final : public UnixHttpServer::Connection {
 public:
  HandAnswer(int connection, int stop) : connection_(connection), stop_(stop) {}

  bool send(std::string_view bytes) override {
    while (!bytes.empty()) {
      pollfd fds[2] = {{connection_, POLLOUT, 0}, {stop_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return false;
      ssize_t n = ::send(connection_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n < 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  bool pause(std::chrono::milliseconds time) override {
    pollfd stop{stop_, POLLIN, 0};
    return ::poll(&stop, 1, static_cast<int>(time.count())) == 0;
  }

 private:
  int connection_;
  int stop_;
};

}  // namespace

UnixHttpServer::UnixHttpServer(std::filesystem::path path, std::vector<std::optional<std::string>> answers,
                               std::function<void(const std::string&)> onRequest)
    : UnixHttpServer(std::move(path), std::move(answers), std::move(onRequest), {}) {}

UnixHttpServer::UnixHttpServer(std::filesystem::path path, std::function<void(Connection&)> answer)
    : UnixHttpServer(std::move(path), {std::string()}, {}, std::move(answer)) {}

UnixHttpServer::UnixHttpServer(std::filesystem::path path, std::vector<std::optional<std::string>> answers,
                               std::function<void(const std::string&)> onRequest,
                               std::function<void(Connection&)> answerByHand)
    : path_(std::move(path)),
      answers_(std::move(answers)),
      onRequest_(std::move(onRequest)),
      answerByHand_(std::move(answerByHand)) {
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
  std::filesystem::create_directories(path_.parent_path());
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 8) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0) {
    throw std::runtime_error("unix server setup failed");
  }
  thread_ = std::thread([this] { serve(); });
}

UnixHttpServer::~UnixHttpServer() {
  char byte = 0;
  (void)!::write(wake_[1], &byte, 1);
  thread_.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

std::vector<std::string> UnixHttpServer::requests() const {
  std::lock_guard<std::mutex> guard(lock_);
  return requests_;
}

void UnixHttpServer::serve() {
  for (size_t served = 0;; ++served) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    std::string request;
    char chunk[4096];
    for (;;) {
      size_t end = request.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t length = 0;
        size_t at = request.find("Content-Length: ");
        if (at != std::string::npos && at < end) length = std::stoul(request.substr(at + 16));
        if (request.size() >= end + 4 + length) break;
      }
      ssize_t n = ::read(conn, chunk, sizeof chunk);
      if (n <= 0) break;
      request.append(chunk, static_cast<size_t>(n));
    }
    {
      std::lock_guard<std::mutex> guard(lock_);
      requests_.push_back(request);
    }
    if (onRequest_) onRequest_(request);
    if (answerByHand_) {
      HandAnswer connection(conn, wake_[0]);
      answerByHand_(connection);
      ::close(conn);
      continue;
    }
    const auto& answer = answers_[std::min(served, answers_.size() - 1)];
    if (answer) {
      (void)!::send(conn, answer->data(), answer->size(), MSG_NOSIGNAL);
    } else {
      pollfd wait[1] = {{wake_[0], POLLIN, 0}};
      ::poll(wait, 1, -1);
      ::close(conn);
      return;
    }
    ::close(conn);
  }
}

}  // namespace zelk::testing
