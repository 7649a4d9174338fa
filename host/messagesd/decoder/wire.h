// The decoder's wire: frames over a Unix stream socket between the server and a decoder
// process. A frame is a JSON text and an optional blob of bytes, behind an 8-byte head (two
// big-endian 32-bit lengths), and may carry one open file descriptor (SCM_RIGHTS) with its
// first byte. Receiving is bounded: by a deadline, by the most bytes a frame may hold, and to
// one descriptor; anything else is refused and the exchange counts as broken.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/safe_file.h"

namespace messagesd::wire {

using Deadline = std::chrono::steady_clock::time_point;

// The descriptor a decoder finds its socket to the server on.
inline constexpr int kDecoderSocket = 3;

struct Frame {
  std::string json;
  std::string blob;
  UniqueFd fd;  // at most one descriptor, when one came with the frame
  // The process that sent the frame, in this process's view, when the receiving socket asks the
  // kernel for its peers' credentials (SO_PASSCRED); 0 otherwise.
  pid_t sender = 0;
};

// Why a receive gave no frame.
enum class Stop {
  none,
  deadline,   // nothing (or not all of it) came in time
  closed,     // the peer closed its end, or the socket failed
  broken,     // the frame was out of bounds
  abandoned,  // the connection it was watching for was closed by its peer
};

// Writes the whole frame, passing `fd` along when it is not negative. False when the peer is
// gone, the socket failed, or the deadline passed before the frame was taken.
bool send(int socket, std::string_view json, std::string_view blob, int fd, Deadline deadline);

// The next frame, or none when the peer closed, the deadline passed, the frame is larger than
// `maxBytes` (JSON and blob together), or it came with anything but a single descriptor. While
// it waits it also watches `hangup`, when given: once the peer of that socket has closed it, the
// wait ends (the request's client is gone). `why`, when given, says why no frame came.
std::optional<Frame> receive(int socket, size_t maxBytes, Deadline deadline, int hangup = -1,
                             Stop* why = nullptr);

// The next frame at `socket` as far as it has come, without reading any of it: the bytes its head
// declares (JSON and blob together) and whether they have all come, so that receive() takes it
// without waiting. None while not even its head has come.
struct Waiting {
  size_t bytes;
  bool whole;
};
std::optional<Waiting> peek(int socket);

// A deadline that never comes, for the decoder's side: it waits for the server as long as it
// lives.
inline Deadline never() { return Deadline::max(); }

}  // namespace messagesd::wire
