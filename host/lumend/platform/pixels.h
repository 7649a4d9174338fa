// Pixel conversion over libyuv. Strides may be negative to walk memory upwards.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumend {

// Converts `rows` rows of `width` RGBA pixels (bytes R, G, B, A) to BGRA (B, G, R, A).
void rgbaToBgra(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst, ptrdiff_t dstStride,
                int width, int rows);

}  // namespace lumend
