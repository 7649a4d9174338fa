#include "core/source_frame.h"

#include "platform/pixels.h"

namespace lumend {

bool withinFrameLimit(int64_t width, int64_t height) {
  if (width < 1 || height < 1) return false;
  const int64_t across = width / 16 + (width % 16 != 0);
  const int64_t down = height / 16 + (height % 16 != 0);
  return across <= kMaxFrameMacroblocks / down;  // across × down, without overflow
}

void copyStripe(const SourceFrame& frame, const Stripe& stripe, int width, uint8_t* dst,
                int dstRowBytes) {
  rgbaToBgra(frame.row(stripe.y), frame.rowStep(), dst, dstRowBytes, width, stripe.height);
}

}  // namespace lumend
