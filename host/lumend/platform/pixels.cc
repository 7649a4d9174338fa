#include "platform/pixels.h"

#include <libyuv.h>

namespace lumend {

void rgbaToBgra(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst, ptrdiff_t dstStride,
                int width, int rows) {
  // In libyuv's naming ABGR is R,G,B,A in memory and ARGB is B,G,R,A.
  libyuv::ABGRToARGB(src, static_cast<int>(srcStride), dst, static_cast<int>(dstStride), width,
                     rows);
}

}  // namespace lumend
