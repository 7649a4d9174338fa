#include "loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "eventually.h"

namespace zelk::testing {
namespace {

int boundSocket(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    throw std::runtime_error("cannot bind a loopback socket");
  *port = ntohs(address.sin_port);
  return fd;
}

// Waits for `fd` to be readable, or for the wake pipe; false when woken or after `ms`.
bool readable(int fd, int wake, int ms) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
  if (::poll(fds, 2, ms) <= 0) return false;
  return !(fds[1].revents & POLLIN) && (fds[0].revents & (POLLIN | POLLHUP));
}

}  // namespace

LoopbackServer::LoopbackServer(std::optional<std::string> answer) : answer_(std::move(answer)) {
  listener_ = boundSocket(&port_);
  if (::listen(listener_, 4) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("cannot listen");
  thread_ = std::thread([this] { serve(); });
}

LoopbackServer::~LoopbackServer() {
  char byte = 0;
  (void)::write(wake_[1], &byte, 1);
  thread_.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string LoopbackServer::received() const {
  std::lock_guard<std::mutex> guard(lock_);
  return received_;
}

uint16_t LoopbackServer::closedPort() {
  uint16_t port = 0;
  ::close(boundSocket(&port));
  return port;
}

void LoopbackServer::serve() {
  constexpr int kWaitMs = static_cast<int>(std::chrono::milliseconds(kPatience).count());
  if (!readable(listener_, wake_[0], kWaitMs)) return;
  int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return;
  // Read up to the request's blank line, however slowly it comes (the end of the test stops it).
  char buffer[256];
  while (readable(client, wake_[0], kWaitMs)) {
    ssize_t n = ::read(client, buffer, sizeof buffer);
    if (n <= 0) break;
    std::lock_guard<std::mutex> guard(lock_);
    received_.append(buffer, static_cast<size_t>(n));
    if (received_.find("\r\n\r\n") != std::string::npos) break;
  }
  if (answer_) (void)::send(client, answer_->data(), answer_->size(), MSG_NOSIGNAL);
  // Hold the connection until the test is done with it.
  pollfd wake{wake_[0], POLLIN, 0};
  ::poll(&wake, 1, -1);
  ::close(client);
}

}  // namespace zelk::testing
