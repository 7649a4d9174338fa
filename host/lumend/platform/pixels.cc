#include "platform/pixels.h"

#include <libyuv.h>

namespace lumend {

// In libyuv's naming ABGR is R,G,B,A in memory and ARGB is B,G,R,A.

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
