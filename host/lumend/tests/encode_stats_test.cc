#include <gtest/gtest.h>

#include "core/encode_stats.h"

namespace lumend {
namespace {

TEST(EncodeStats, NothingRecordedReadsZerosAndDashes) {
  EncodeStats stats;
  EXPECT_EQ(stats.summary(),
            "frames 0, stripe encodes 0 (skipped 0), 0 KiB; copy+convert ms p50 - p95 -; "
            "stripe encode ms p50 - p95 -; frame (submit \xE2\x86\x92 last stripe out) ms p50 - "
            "p95 -");
}

TEST(EncodeStats, SummaryOnFixedInputs) {
  EncodeStats stats;
  for (double ms : {4.0, 3.0, 2.0, 1.0}) stats.recordCopy(ms);
  stats.stripeDone(10.5, 1000);
  stats.stripeDone(12.25, 535);
  stats.recordSkipped();
  stats.recordSkipped();
  stats.recordSkipped();
  stats.recordFrame(20);
  EXPECT_EQ(stats.summary(),
            "frames 1, stripe encodes 2 (skipped 3), 1 KiB; copy+convert ms p50 3.00 p95 4.00; "
            "stripe encode ms p50 12.25 p95 12.25; frame (submit \xE2\x86\x92 last stripe out) "
            "ms p50 20.00 p95 20.00");
}

struct PercentileCase {
  const char* name;
  int samples;       // values 0, 1, 2, … in recording order
  double p;
  const char* expected;
};

class PercentileTest : public ::testing::TestWithParam<PercentileCase> {};

TEST_P(PercentileTest, DropsWarmUpThenIndexes) {
  const PercentileCase& c = GetParam();
  std::vector<double> samples;
  // Descending values, so dropping the earliest removes the largest and sorting matters.
  for (int i = 0; i < c.samples; ++i) samples.push_back(1000 - i);
  EXPECT_EQ(EncodeStats::percentile(samples, c.p), c.expected);
}

// Ten samples 1000..991: drop 1000, 999; sorted 991..998; p50 index 4 = 995, p95 index 7 = 998.
// A hundred samples 1000..901: drop ten; sorted 901..990; p50 index 45 = 946, p95 index 85 = 986.
INSTANTIATE_TEST_SUITE_P(
    Cases, PercentileTest,
    ::testing::Values(PercentileCase{"none", 0, 0.5, "-"}, PercentileCase{"one", 1, 0.95, "1000.00"},
                      PercentileCase{"four_p50", 4, 0.5, "999.00"},
                      PercentileCase{"four_p95", 4, 0.95, "1000.00"},
                      PercentileCase{"ten_p50", 10, 0.5, "995.00"},
                      PercentileCase{"ten_p95", 10, 0.95, "998.00"},
                      PercentileCase{"hundred_p50", 100, 0.5, "946.00"},
                      PercentileCase{"hundred_p95", 100, 0.95, "986.00"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EncodeStats, FourSamplesFromThePartExample) {
  EXPECT_EQ(EncodeStats::percentile({4, 3, 2, 1}, 0.5), "3.00");
  EXPECT_EQ(EncodeStats::percentile({4, 3, 2, 1}, 0.95), "4.00");
}

TEST(EncodeStats, KibIsIntegerDivision) {
  EncodeStats stats;
  stats.stripeDone(1, 1535);
  EXPECT_NE(stats.summary().find(", 1 KiB;"), std::string::npos);
}

}  // namespace
}  // namespace lumend
