// SocketClient is a real client of the server's Unix socket for tests and the soak program:
// raw writes, line reads that wait for a line (within a safety bound), and end-of-stream
// detection.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/patience.h"

namespace messagesd::testing {

class SocketClient {
 public:
  // Connects to `path`; throws std::system_error when the connect fails.
  explicit SocketClient(const std::string& path);
  ~SocketClient();
  SocketClient(const SocketClient&) = delete;
  SocketClient& operator=(const SocketClient&) = delete;

  // Tries to connect; the errno of a failed connect, 0 on success.
  static int tryConnect(const std::string& path);

  // Writes every byte (throws std::system_error on failure).
  void write(const std::string& bytes);
  // Writes the object as one line.
  void request(const nlohmann::json& object);

  // The next line without its newline; none at end of stream or when the deadline passes.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = kPatience);
  // The next line parsed as JSON; throws when there is none or it does not parse.
  nlohmann::json readJson(std::chrono::milliseconds timeout = kPatience);
  // A request followed by its reply.
  nlohmann::json call(const nlohmann::json& object);

  // True when the server closed the stream (end of file or reset) before the deadline, with no
  // byte left unread; false when a byte arrived or the deadline passed.
  bool waitForEnd(std::chrono::milliseconds timeout = kPatience);
  // True when nothing arrives within `quiet`.
  bool silentFor(std::chrono::milliseconds quiet);

  // Closes our end at once.
  void close();
  int fd() const { return fd_; }

 private:
  // Reads more bytes into buffer_; false at end of stream, error or deadline.
  bool fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buffer_;
  bool ended_ = false;
};

}  // namespace messagesd::testing
