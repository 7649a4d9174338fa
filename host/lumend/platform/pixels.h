// Pixel conversion and scaling over libyuv. Strides may be negative to walk memory upwards.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumend {

// What a picture's memory holds.
enum class PixelFormat {
  bgra,  // one plane, 4 bytes a pixel: B, G, R, A
  i420,  // planar 4:2:0, BT.601 limited range: Y, then U and V at half the width and height
         // (rounded up)
};

// The planes of one picture: BGRA uses the first, 4:2:0 all three.
struct PixelPlanes {
  PixelFormat format = PixelFormat::bgra;
  int width = 0;
  int height = 0;
  uint8_t* data[3] = {};
  ptrdiff_t stride[3] = {};

  // The same memory seen from picture row `row` on; for 4:2:0 `row` must be even.
  PixelPlanes fromRow(int row) const;
};

// Bytes of one row of plane `plane` of a `width`-pixel picture, and rows of that plane.
size_t planeRowBytes(PixelFormat format, int plane, int width);
int planeRows(PixelFormat format, int plane, int height);
int planeCount(PixelFormat format);

// Converts `rows` rows of `width` RGBA pixels (bytes R, G, B, A) into the first rows of `dst`,
// in its format: a channel permutation for BGRA, one pass to 4:2:0 otherwise.
void convertRgba(const uint8_t* src, ptrdiff_t srcStride, const PixelPlanes& dst, int width,
                 int rows);

// Scales `src` to the size of `dst` (both of one format) with a box filter.
void scalePlanes(const PixelPlanes& src, const PixelPlanes& dst);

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
