// The decoder's wire: frames over a Unix stream socket between the server and a decoder
// process. A frame is a JSON text and an optional blob of bytes, behind an 8-byte head (two
// big-endian 32-bit lengths), and may carry one open file descriptor (SCM_RIGHTS) with its
// first byte. Receiving is bounded: by a deadline, by the most bytes a frame may hold, and to
// one descriptor; anything else is refused and the exchange counts as broken.
#pragma once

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
};

// Writes the whole frame, passing `fd` along when it is not negative. False when the peer is
// gone, the socket failed, or the deadline passed before the frame was taken.
bool send(int socket, std::string_view json, std::string_view blob, int fd, Deadline deadline);

// The next frame, or none when the peer closed, the deadline passed, the frame is larger than
// `maxBytes` (JSON and blob together), or it came with anything but a single descriptor.
std::optional<Frame> receive(int socket, size_t maxBytes, Deadline deadline);

// A deadline that never comes, for the decoder's side: it waits for the server as long as it
// lives.
inline Deadline never() { return Deadline::max(); }

}  // namespace messagesd::wire
