// Audio and video files through FFmpeg, standing in for the system's media assets: a file's
// duration and one video frame. Each is read through a descriptor open on the file, never by a
// name. Only ordinary media containers are opened (no playlists or other formats that pull in
// further files), decoding is held to bounded work, and every failure is none; nothing here
// throws.
#pragma once

#include <optional>

#include "platform/images.h"

namespace messagesd::media {

// The longest frame, in pixels, a decoder is allowed to produce.
inline constexpr int64_t maxFramePixels = 40'000'000;

// The duration in seconds of the file open at `fd`, as the container (or else its longest
// stream) states it.
std::optional<double> duration(int fd);

// The first video frame at or after `at` seconds (the last frame when the file ends sooner),
// turned as the stream's display matrix says, and shrunk to fit maxSide × maxSide.
std::optional<Image> frame(int fd, double at, int maxSide);

}  // namespace messagesd::media
