// Connection is one accepted client socket, shared by its reader thread and the watch streams
// started on it. Each line is written whole under the connection's lock, so lines of different
// writers never interleave. Once closed (the client hung up, a limit was hit or a write failed)
// nothing more is written.
#pragma once

#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace messagesd {

class Connection {
 public:
  explicit Connection(int fd);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Writes the object as one compact JSON line. Never fails to its caller: text that is not
  // UTF-8 is replaced, a failed write marks the connection closed and later lines are dropped.
  void send(const nlohmann::json& object);
  // Writes one ready line (newline included) with the same rules as send.
  void sendLine(const std::string& line);

  bool closed() const;
  // Reader side, at its end: marks the connection closed, shuts the socket down in both
  // directions unless it was closed already, and closes the descriptor.
  void finish();

  int fd() const { return fd_; }

 private:
  mutable std::mutex lock_;
  int fd_;
  bool closed_ = false;
};

// The compact JSON text of `object`; invalid UTF-8 in strings is replaced, never thrown.
std::string compactJson(const nlohmann::json& object);

}  // namespace messagesd
