// A one-connection TCP server on 127.0.0.1 at a port of the system's choosing: it accepts one
// client, reads its request up to the blank line, answers with a fixed text (or nothing) and keeps
// the connection open until the test ends. For health probes and other HTTP/1.0 exchanges.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace zelk::testing {

class LoopbackServer {
 public:
  // `answer` none: accept and stay silent.
  explicit LoopbackServer(std::optional<std::string> answer);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  uint16_t port() const { return port_; }
  // What the client sent before the answer went out.
  std::string received() const;

  // A port on 127.0.0.1 where nothing listens (bound once, then released).
  static uint16_t closedPort();

 private:
  void serve();

  int listener_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::optional<std::string> answer_;
  mutable std::mutex lock_;
  std::string received_;
  std::thread thread_;
};

}  // namespace zelk::testing
