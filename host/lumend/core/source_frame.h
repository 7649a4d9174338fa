// One RGBA frame as a frame source hands it to the striped encoder, and the conversion of
// one of its stripes to BGRA.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/stripe.h"
#include "platform/truncation_guard.h"

namespace lumend {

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
