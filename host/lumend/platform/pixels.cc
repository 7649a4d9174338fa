#include "platform/pixels.h"

#include <libyuv.h>

namespace lumend {

// In libyuv's naming ABGR is R,G,B,A in memory and ARGB is B,G,R,A.

PixelPlanes PixelPlanes::fromRow(int row) const {
  PixelPlanes out = *this;
  out.height = height - row;
  for (int p = 0; p < planeCount(format); ++p) {
    const int planeRow = p == 0 ? row : row / 2;
    out.data[p] = data[p] + stride[p] * planeRow;
  }
  return out;
}

int planeCount(PixelFormat format) { return format == PixelFormat::bgra ? 1 : 3; }

size_t planeRowBytes(PixelFormat format, int plane, int width) {
  if (format == PixelFormat::bgra) return static_cast<size_t>(width) * 4;
  return plane == 0 ? static_cast<size_t>(width) : static_cast<size_t>(width / 2 + width % 2);
}

int planeRows(PixelFormat format, int plane, int height) {
  if (format == PixelFormat::bgra || plane == 0) return height;
  return height / 2 + height % 2;
}

void convertRgba(const uint8_t* src, ptrdiff_t srcStride, const PixelPlanes& dst, int width,
                 int rows) {
  if (dst.format == PixelFormat::bgra) {
    rgbaToBgra(src, srcStride, dst.data[0], dst.stride[0], width, rows);
    return;
  }
  libyuv::ABGRToI420(src, static_cast<int>(srcStride), dst.data[0],
                     static_cast<int>(dst.stride[0]), dst.data[1], static_cast<int>(dst.stride[1]),
                     dst.data[2], static_cast<int>(dst.stride[2]), width, rows);
}

void scalePlanes(const PixelPlanes& src, const PixelPlanes& dst) {
  if (src.format == PixelFormat::bgra) {
    scaleBgra(src.data[0], src.stride[0], src.width, src.height, dst.data[0], dst.stride[0],
              dst.width, dst.height);
    return;
  }
  libyuv::I420Scale(src.data[0], static_cast<int>(src.stride[0]), src.data[1],
                    static_cast<int>(src.stride[1]), src.data[2], static_cast<int>(src.stride[2]),
                    src.width, src.height, dst.data[0], static_cast<int>(dst.stride[0]),
                    dst.data[1], static_cast<int>(dst.stride[1]), dst.data[2],
                    static_cast<int>(dst.stride[2]), dst.width, dst.height, libyuv::kFilterBox);
}

void rgbaToBgra(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst, ptrdiff_t dstStride,
                int width, int rows) {
  libyuv::ABGRToARGB(src, static_cast<int>(srcStride), dst, static_cast<int>(dstStride), width,
                     rows);
}

void scaleBgra(const uint8_t* src, ptrdiff_t srcStride, int srcWidth, int srcHeight,
               uint8_t* dst, ptrdiff_t dstStride, int dstWidth, int dstHeight) {
  libyuv::ARGBScale(src, static_cast<int>(srcStride), srcWidth, srcHeight, dst,
                    static_cast<int>(dstStride), dstWidth, dstHeight, libyuv::kFilterBox);
}

void bgraToI420(const uint8_t* src, ptrdiff_t srcStride, uint8_t* y, int yStride, uint8_t* u,
                int uStride, uint8_t* v, int vStride, int width, int height) {
  libyuv::ARGBToI420(src, static_cast<int>(srcStride), y, yStride, u, uStride, v, vStride, width,
                     height);
}

}  // namespace lumend
