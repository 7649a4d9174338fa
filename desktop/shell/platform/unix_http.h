// One HTTP/1.0 exchange with the host over a Unix stream socket: connect, write the request whole,
// read until the host closes; and the reading of such an answer's status line and body.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace zelk {

struct UnixExchange {
  bool connected = false;  // false: no socket, an address too long, or nobody listening
  bool ok = false;         // the answer was read whole and is valid UTF-8
  std::string answer;
  std::string error;       // the system's error text when not ok
};

UnixExchange exchangeOverUnixSocket(const std::filesystem::path& socket, const std::string& request,
                                    std::chrono::milliseconds readTimeout);

struct HttpAnswer {
  bool ok = false;
  uint16_t status = 0;
  std::string body;
  std::string error;  // "no HTTP header end" or "no HTTP status"
};

// Splits at the first "\r\n\r\n" and reads the status, the second word of the first line.
HttpAnswer parseHttpAnswer(const std::string& answer);

}  // namespace zelk
