// One HTTP/1.0 exchange with the host over a Unix stream socket: connect, write the request whole,
// read until the host closes; and the reading of such an answer's status line and body. The host
// is a peer like any other: the whole exchange has one deadline and the answer a size cap, so that
// a host that floods or drips cannot hold the caller or its memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace zelk {

struct UnixExchange {
  bool connected = false;  // false: no socket, an address too long, nobody listening, or nobody
                           // taking the connection before the deadline
  bool ok = false;         // the answer was read whole and is valid UTF-8
  std::string answer;
  std::string error;       // the system's error text when not ok
};

struct UnixExchangeLimits {
  // Connect, write and read together; past it the exchange fails with the system's time-out text
  // (EAGAIN), as a socket's own receive time-out would, however often the host sends a byte.
  std::chrono::milliseconds deadline;
  // Largest answer taken; a longer one fails with the text of EMSGSIZE once a byte more has come.
  size_t maxAnswer;
};

UnixExchange exchangeOverUnixSocket(const std::filesystem::path& socket, const std::string& request,
                                    const UnixExchangeLimits& limits);

struct HttpAnswer {
  bool ok = false;
  uint16_t status = 0;
  std::string body;
  std::string error;  // "no HTTP header end" or "no HTTP status"
};

// Splits at the first "\r\n\r\n" and reads the status, the second word of the first line.
HttpAnswer parseHttpAnswer(const std::string& answer);

}  // namespace zelk
