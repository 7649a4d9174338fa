#include <gtest/gtest.h>

#include <cstdint>

#include "core/source_frame.h"
#include "core/record.h"

namespace lumend {
namespace {

// A width x height RGBA picture whose pixel (x, y) is (x, y, x + y, 200 + y), laid out in
// memory top-down or bottom-up with `rowBytes` per row.
Bytes makePicture(int width, int height, int rowBytes, bool bottomUp) {
  Bytes memory(static_cast<size_t>(rowBytes) * height, 0xEE);
  for (int y = 0; y < height; ++y) {
    uint8_t* row = memory.data() + static_cast<size_t>(bottomUp ? height - 1 - y : y) * rowBytes;
    for (int x = 0; x < width; ++x) {
      row[4 * x + 0] = static_cast<uint8_t>(x);
      row[4 * x + 1] = static_cast<uint8_t>(y);
      row[4 * x + 2] = static_cast<uint8_t>(x + y);
      row[4 * x + 3] = static_cast<uint8_t>(200 + y);
    }
  }
  return memory;
}

class CopyStripeTest : public ::testing::TestWithParam<bool> {};

TEST_P(CopyStripeTest, ConvertsRgbaToBgraRowByRow) {
  const bool bottomUp = GetParam();
  const int width = 37, height = 50, rowBytes = 4 * width;
  const Bytes memory = makePicture(width, height, rowBytes, bottomUp);
  SourceFrame frame{memory.data(), width, height, rowBytes, bottomUp, 0, false};
  const Stripe stripe{1, 16, 20};
  const int dstRowBytes = 4 * width + 12;  // padded destination rows
  Bytes dst(static_cast<size_t>(dstRowBytes) * stripe.height, 0);

  copyStripe(frame, stripe, width, dst.data(), dstRowBytes);

  for (int r = 0; r < stripe.height; ++r) {
    const int y = stripe.y + r;
    for (int x = 0; x < width; ++x) {
      const uint8_t* px = dst.data() + static_cast<size_t>(r) * dstRowBytes + 4 * x;
      ASSERT_EQ(px[0], static_cast<uint8_t>(x + y)) << "row " << r << " x " << x;  // B
      ASSERT_EQ(px[1], static_cast<uint8_t>(y));
      ASSERT_EQ(px[2], static_cast<uint8_t>(x));                                 // R
      ASSERT_EQ(px[3], static_cast<uint8_t>(200 + y));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Orientations, CopyStripeTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "BottomUp" : "TopDown"; });

TEST(CopyStripe, NarrowerWidthLeavesTheRestOfTheRowAlone) {
  const Bytes memory = makePicture(8, 4, 32, false);
  SourceFrame frame{memory.data(), 8, 4, 32, false, 0, false};
  Bytes dst(32 * 2, 0x55);
  copyStripe(frame, Stripe{0, 0, 2}, 4, dst.data(), 32);
  EXPECT_EQ(dst[16], 0x55);
  EXPECT_EQ(dst[32 + 2], 0);  // row 1, pixel 0: R = x = 0 lands in byte 2
}

TEST(FrameLimit, TakesUpTo139264BlocksOfSixteenPixelsCountingPartBlocksWhole) {
  const struct {
    int64_t width, height;
    bool within;
  } cases[] = {
      {8192, 4352, true},   // 512 × 272 blocks, the limit
      {4352, 8192, true},
      {16384, 2176, true},  // 1024 × 136
      {2, 2228224, true},   // 1 × 139264
      {1080, 2346, true},
      {1, 1, true},
      {8193, 4352, false},  // 513 × 272: a part block counts whole
      {8192, 4353, false},
      {8192, 8192, false},
      {16384, 16384, false},
      {32768, 32768, false},
      {2, 2228225, false},
      {INT64_MAX, INT64_MAX, false},
      {INT64_MAX, 1, false},
      {0, 100, false},
      {100, -1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(withinFrameLimit(c.width, c.height), c.within) << c.width << "x" << c.height;
  }
}

}  // namespace
}  // namespace lumend
