/*
 * Tests stripeLayout, which cuts a frame of a given height into at most `count` horizontal
 * stripes. A parameterised suite checks the exact heights for listed cases, and a sweep checks the
 * general rules over many heights and counts.
 */
#include <gtest/gtest.h>

#include "core/stripe.h"

namespace lumend {
namespace {

struct LayoutCase {
  int height;
  int count;
  std::vector<int> heights;  // expected stripe heights, top to bottom
};

class StripeLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

// Stripes must be numbered from 0 and follow one another without gaps, covering exactly the
// frame's height.
TEST_P(StripeLayoutTest, CutsFrameIntoContiguousStripes) {
  const LayoutCase& c = GetParam();
  const std::vector<Stripe> stripes = stripeLayout(c.height, c.count);
  ASSERT_EQ(stripes.size(), c.heights.size());
  int y = 0;
  for (size_t i = 0; i < stripes.size(); ++i) {
    EXPECT_EQ(stripes[i], (Stripe{static_cast<int>(i), y, c.heights[i]})) << "stripe " << i;
    y += c.heights[i];
  }
  EXPECT_EQ(y, c.height);
}

// 2346 in 4 gives three stripes of 592 plus the remaining 570. 100 in 6 yields only 4 stripes. A
// count of 0 or below gives one stripe, and a height of 0 gives one empty stripe.
INSTANTIATE_TEST_SUITE_P(
    Examples, StripeLayoutTest,
    ::testing::Values(LayoutCase{2346, 4, {592, 592, 592, 570}}, LayoutCase{2346, 1, {2346}},
                      LayoutCase{100, 6, {32, 32, 32, 4}}, LayoutCase{40, 4, {32, 8}},
                      LayoutCase{15, 4, {15}}, LayoutCase{2346, 0, {2346}},
                      LayoutCase{2346, -3, {2346}}, LayoutCase{1000, 3, {336, 336, 328}},
                      LayoutCase{16, 4, {16}}, LayoutCase{32, 2, {16, 16}},
                      LayoutCase{0, 4, {0}}),
    [](const auto& info) {
      // Parameter names may hold only letters, digits and underscores, so a count of -3 is written
      // as minus3.
      const int c = info.param.count;
      return "H" + std::to_string(info.param.height) + "_C" + (c < 0 ? "minus" : "") +
             std::to_string(c < 0 ? -c : c);
    });

TEST(StripeLayout, EveryStripeButTheLastIsAMultipleOf16) {
  // For heights 16 to 600 in steps of 7 and counts 1 to 20, there are never more stripes than
  // asked, each stripe but the last is a multiple of 16 rows, and the last ends at the frame's
  // bottom.
  for (int height = 16; height <= 600; height += 7) {
    for (int count = 1; count <= 20; ++count) {
      const auto stripes = stripeLayout(height, count);
      ASSERT_LE(static_cast<int>(stripes.size()), count);
      for (size_t i = 0; i + 1 < stripes.size(); ++i) {
        EXPECT_EQ(stripes[i].height % 16, 0) << height << "/" << count;
      }
      EXPECT_EQ(stripes.back().y + stripes.back().height, height);
    }
  }
}

}  // namespace
}  // namespace lumend
