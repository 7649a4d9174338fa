#include "core/frame_group.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/encode_stats.h"
#include "tests/support/encoder_fakes.h"

namespace lumend {
namespace {

// Frame 1 begins with `stripes` stripes; the clock moves 7.5 ms before the last stripe is done.
TEST(FrameGroup, RecordsAFrameWhenItsLastStripeIsDoneWithAPicture) {
  struct Done {
    uint64_t frame;
    bool picture;
  };
  const struct {
    const char* name;
    bool withStats;
    int stripes;
    std::vector<Done> done;
    size_t pendingBeforeLast;
    const char* summaryStart;
    const char* summaryHas;
  } cases[] = {
      {"an earlier stripe had a picture", true, 3, {{1, false}, {1, true}, {1, false}}, 1, "frames 1,",
       "last stripe out) ms p50 7.50"},
      {"no stripe had a picture; a stripe of an unknown frame is ignored", true, 2,
       {{1, false}, {1, false}, {2, true}}, 0, "frames 0,", ""},
      {"without statistics", false, 1, {{1, true}}, 1, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ManualClock clock;
    EncodeStats stats;
    FrameGroup group(c.withStats ? &stats : nullptr, clock);
    group.begin(1, c.stripes, clock.monotonicMs());
    for (size_t i = 0; i + 1 < c.done.size(); ++i) group.stripeDone(c.done[i].frame, c.done[i].picture);
    clock.advance(7.5);
    EXPECT_EQ(group.pending(), c.pendingBeforeLast);
    group.stripeDone(c.done.back().frame, c.done.back().picture);
    EXPECT_EQ(group.pending(), 0u);
    if (!c.withStats) continue;
    EXPECT_EQ(stats.summary().rfind(c.summaryStart, 0), 0u) << stats.summary();
    EXPECT_NE(stats.summary().find(c.summaryHas), std::string::npos) << stats.summary();
  }
}

}  // namespace
}  // namespace lumend
