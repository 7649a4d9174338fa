// Why a frame source stopped. `description` is the text that follows "lumend: gRPC
// <host>:<port>: " on the last line the process prints before it exits with code 1.
//
// The process's own failures are errors in the domain "lumend" with a small code and a
// message; they are always rendered one way, by `lumendError`:
//   Error Domain=lumend Code=3 "the display isn't visible (0×0 screenshot)"
#pragma once

#include <string>
#include <string_view>

namespace lumend {

struct SourceError {
  std::string description;
};

// The codes of the emulator source's own failures.
namespace SourceErrorCode {
inline constexpr int cantCreate = 1;      // the frame file cannot be created or sized
inline constexpr int mmapFailed = 2;      // the frame file cannot be mapped
inline constexpr int notVisible = 3;      // the first screenshot has no area
inline constexpr int outgrewMapping = 4;  // a streamed image is larger than the mapping
inline constexpr int tokenNotSendable = 5;  // the token holds bytes no header value may carry
inline constexpr int portOutOfRange = 6;    // the port does not fit a TCP port
inline constexpr int fileShrank = 7;        // the frame file was cut short while a frame was read
inline constexpr int displayTooLarge = 8;   // the display is larger than the encoders take
}  // namespace SourceErrorCode

// An error in the domain "lumend" with `code` and `message`, in the one rendering above.
SourceError lumendError(long long code, std::string_view message);

}  // namespace lumend
