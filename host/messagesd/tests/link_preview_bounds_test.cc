// Link-preview payloads that cost the property-list library far more than their size: too many
// values for their bytes, tags it reads otherwise than they look, and arrays it walks slowly.
#include <time.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "content/link_preview.h"
#include "tests/support/plist_parse_count.h"
#include "tests/support/plist_payloads.h"

namespace messagesd {
namespace {

using testing::Bytes;

const std::string kUrl = "https://example.com/a";

// An XML archive whose "$objects" array holds `count` times true and the address: count + 4
// values and keys.
Bytes xmlOfTrues(size_t count) {
  std::string s = "<plist><dict><key>$objects</key><array>";
  for (size_t i = 0; i < count; ++i) s += "<true/>";
  s += "<string>" + kUrl + "</string></array></dict></plist>";
  return Bytes(s.begin(), s.end());
}

TEST(LinkPreviewBoundsTest, PayloadsThatBuildTooManyValuesOrNestDeepNeverReachTheLibrary) {
  struct Case {
    const char* name;
    Bytes payload;
    bool read;
  } cases[] = {
      {"true 520,000 times (520 KB)", testing::wideLinkPreviewPayload(kUrl, 520'000), false},
      {"true 49,990 times", testing::wideLinkPreviewPayload(kUrl, 49'990), true},
      {"an array of 700 referred to 700 times (1.5 KB)", testing::fanOutLinkPreviewPayload(kUrl, 700), false},
      {"an array of 200 referred to 200 times", testing::fanOutLinkPreviewPayload(kUrl, 200), true},
      {"xml of 50,000 values and keys", xmlOfTrues(50'000 - 4), true},
      {"xml of 50,001 values and keys", xmlOfTrues(50'001 - 4), false},
      {"arrays nested 120,000 deep, a NUL in each tag, never closed (960 KB)",
       testing::nulNestedLinkPreviewPayload(kUrl, 120'000, false), false},
      {"arrays nested 62 deep, a NUL in each tag", testing::nulNestedLinkPreviewPayload(kUrl, 62), true},
      {"arrays nested 63 deep, a NUL in each tag", testing::nulNestedLinkPreviewPayload(kUrl, 63), false},
  };
  for (const auto& c : cases) {
    const size_t before = testing::plistParses();
    EXPECT_EQ(LinkPreview::url(c.payload), c.read ? std::optional<std::string>(kUrl) : std::nullopt) << c.name;
    EXPECT_EQ(testing::plistParses() - before, c.read ? 1u : 0u) << c.name;
  }
}

// This thread's CPU time for the fastest of `times` runs of `work`.
double fastestCpuSeconds(int times, const std::function<void()>& work) {
  double best = 1e9;
  for (int i = 0; i < times; ++i) {
    timespec start{}, end{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    work();
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
    best = std::min(best, static_cast<double>(end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) * 1e-9);
  }
  return best;
}

// The address comes last, after 32 times as many values in the large payload as in the small one.
// Stepping through the array takes 32 times as long; fetching each value by its index, which walks
// from the first value every time, took a thousand times as long.
TEST(LinkPreviewBoundsTest, TheArrayIsWalkedInTimeInProportionToItsLength) {
  const Bytes small = testing::wideLinkPreviewPayload(kUrl, 1'500);
  const Bytes large = testing::wideLinkPreviewPayload(kUrl, 48'000);
  ASSERT_EQ(LinkPreview::url(small), kUrl);
  ASSERT_EQ(LinkPreview::url(large), kUrl);
  const double smallSeconds = fastestCpuSeconds(20, [&] { LinkPreview::url(small); });
  const double largeSeconds = fastestCpuSeconds(3, [&] { LinkPreview::url(large); });
  EXPECT_LT(largeSeconds, 200 * smallSeconds) << smallSeconds << " s then " << largeSeconds << " s";
}

}  // namespace
}  // namespace messagesd
