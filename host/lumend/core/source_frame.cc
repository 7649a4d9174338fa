#include "core/source_frame.h"

#include "platform/pixels.h"

namespace lumend {

void copyStripe(const SourceFrame& frame, const Stripe& stripe, int width, uint8_t* dst,
                int dstRowBytes) {
  rgbaToBgra(frame.row(stripe.y), frame.rowStep(), dst, dstRowBytes, width, stripe.height);
}

}  // namespace lumend
