// Pixel conversion and scaling over libyuv. Strides may be negative to walk memory upwards.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumend {

// Converts `rows` rows of `width` RGBA pixels (bytes R, G, B, A) to BGRA (B, G, R, A).
void rgbaToBgra(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst, ptrdiff_t dstStride,
                int width, int rows);

// Scales a BGRA picture to another size with a box filter.
void scaleBgra(const uint8_t* src, ptrdiff_t srcStride, int srcWidth, int srcHeight,
               uint8_t* dst, ptrdiff_t dstStride, int dstWidth, int dstHeight);

// Converts a BGRA picture (even width and height) to planar YUV 4:2:0, BT.601 limited range.
void bgraToI420(const uint8_t* src, ptrdiff_t srcStride, uint8_t* y, int yStride, uint8_t* u,
                int uStride, uint8_t* v, int vStride, int width, int height);

}  // namespace lumend
