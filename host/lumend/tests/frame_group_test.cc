#include "core/frame_group.h"

#include <gtest/gtest.h>

#include "core/encode_stats.h"
#include "tests/support/encoder_fakes.h"

namespace lumend {
namespace {

TEST(FrameGroup, RecordsAFrameWhenItsLastStripeIsDoneWithAPicture) {
  testing::ManualClock clock;
  EncodeStats stats;
  FrameGroup group(&stats, clock);
  group.begin(1, 3, clock.monotonicMs());
  group.stripeDone(1, false);
  group.stripeDone(1, true);
  clock.advance(7.5);
  EXPECT_EQ(group.pending(), 1u);
  group.stripeDone(1, false);  // the last; an earlier stripe had a picture
  EXPECT_EQ(group.pending(), 0u);
  EXPECT_EQ(stats.summary().rfind("frames 1,", 0), 0u) << stats.summary();
  EXPECT_NE(stats.summary().find("last stripe out) ms p50 7.50"), std::string::npos);
}

TEST(FrameGroup, FrameWithoutAnyPictureIsNotRecorded) {
  testing::ManualClock clock;
  EncodeStats stats;
  FrameGroup group(&stats, clock);
  group.begin(1, 2, clock.monotonicMs());
  group.stripeDone(1, false);
  group.stripeDone(1, false);
  group.stripeDone(2, true);  // unknown: ignored
  EXPECT_EQ(group.pending(), 0u);
  EXPECT_EQ(stats.summary().rfind("frames 0,", 0), 0u) << stats.summary();
}

TEST(FrameGroup, WorksWithoutStatistics) {
  testing::ManualClock clock;
  FrameGroup group(nullptr, clock);
  group.begin(5, 1, 0);
  group.stripeDone(5, true);
  EXPECT_EQ(group.pending(), 0u);
}

}  // namespace
}  // namespace lumend
