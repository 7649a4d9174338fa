// A stripe is one horizontal band of the frame; `stripeLayout` cuts a frame height into
// stripes whose heights (all but the last) are multiples of 16.
#pragma once

#include <vector>

namespace lumend {

struct Stripe {
  int id = 0;      // 0 for the top stripe, counting down the frame
  int y = 0;       // first row, in frame pixels
  int height = 0;  // rows

  friend bool operator==(const Stripe&, const Stripe&) = default;
};

// At most `count` stripes covering `height` rows; a single stripe when the frame is
// shorter than 16 rows or fewer than two stripes fit. May give fewer stripes than asked.
std::vector<Stripe> stripeLayout(int height, int count);

}  // namespace lumend
