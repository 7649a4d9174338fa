// Loads an image file (PNG, or JPEG) as the test pattern's page: RGBA bytes of a given size,
// the image stretched over the whole rectangle and composed over opaque white, so transparent
// parts come out white and every pixel is opaque.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumend {

// width × height × 4 bytes (R, G, B, A), or none when the path names no regular file (a FIFO
// is refused without waiting for a writer), the file cannot be opened or decoded,
// its header claims more than 2^28 pixels, or the size is not positive.
std::optional<std::vector<uint8_t>> loadRGBA(const std::string& path, int width, int height);

}  // namespace lumend
