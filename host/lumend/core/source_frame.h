// One RGBA frame as a frame source hands it to the striped encoder, the conversion of one of
// its stripes to BGRA, and the largest frame the encoders take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/stripe.h"
#include "platform/truncation_guard.h"

namespace lumend {

// The largest frame, in blocks of 16×16 pixels (a partial block counts whole): what H.264's
// highest level (6.2) holds, and as many pixels as HEVC's; 8192×4352 is one such frame. Frame
// sources refuse a larger display before they allocate anything for it. The area is what
// costs memory, so a side has no bound of its own here; the sessions refuse a side over 16384.
inline constexpr int64_t kMaxFrameMacroblocks = 139264;

// Whether a width × height frame has both sides positive and at most kMaxFrameMacroblocks.
bool withinFrameLimit(int64_t width, int64_t height);

struct SourceFrame {
  const uint8_t* base = nullptr;  // first byte of the pixel memory, pixels R, G, B, A
  int width = 0;
  int height = 0;
  int rowBytes = 0;        // bytes from one row to the next in memory
  bool bottomUp = false;   // memory holds the bottom row first
  uint64_t ptsUs = 0;      // presentation time in microseconds
  bool persistent = false; // memory outlives the call and is rewritten in place by its producer
  // For memory mapped from a file its producer may cut short: tells a reader afterwards
  // whether what it read was the file's.
  const TruncationGuard* truncation = nullptr;
  // When set: the same bytes as `base`, laid out alike, in a copy that nobody rewrites while
  // a reference to it lives. A reader that must keep some of the pixels may hold the copy
  // instead of copying them.
  std::shared_ptr<const uint8_t> copy = nullptr;

  // A read of the memory found its file short: what was read is not the frame.
  bool readFailed() const { return truncation && truncation->failed(); }

  // First byte of picture row `row` (0 = top), whichever way the memory runs.
  const uint8_t* row(int row) const {
    const int memoryRow = bottomUp ? height - 1 - row : row;
    return base + static_cast<ptrdiff_t>(memoryRow) * rowBytes;
  }
  // Distance in bytes from picture row r to row r + 1 (negative for bottom-up memory).
  ptrdiff_t rowStep() const { return bottomUp ? -static_cast<ptrdiff_t>(rowBytes) : rowBytes; }
};

// Copies `stripe` of `frame`, `width` pixels a row, into `dst` (stripe.height rows of
// `dstRowBytes` bytes), converting RGBA to BGRA.
void copyStripe(const SourceFrame& frame, const Stripe& stripe, int width, uint8_t* dst,
                int dstRowBytes);

}  // namespace lumend
