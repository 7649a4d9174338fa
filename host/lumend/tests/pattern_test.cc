#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>

#include "app/pattern_source.h"
#include "core/pattern.h"
#include "tests/support/test_picture.h"

namespace lumend {
namespace {

using Pixel = std::array<uint8_t, 4>;

Pixel pixelAt(const std::vector<uint8_t>& rgba, int width, int x, int y) {
  const uint8_t* p = rgba.data() + (static_cast<size_t>(y) * width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

bool rowIsWhite(const std::vector<uint8_t>& rgba, int width, int y) {
  const uint8_t* p = rgba.data() + static_cast<size_t>(y) * width * 4;
  return std::all_of(p, p + static_cast<size_t>(width) * 4, [](uint8_t b) { return b == 255; });
}

// Frame row `row` holds page row `pageRow`.
bool frameRowIsPageRow(const TestPattern& t, int row, int pageRow) {
  const size_t rowBytes = static_cast<size_t>(t.width()) * 4;
  return std::memcmp(t.frame().data() + row * rowBytes, t.page().data() + pageRow * rowBytes,
                     rowBytes) == 0;
}

constexpr Pixel kWhite = {255, 255, 255, 255};

TEST(TestPattern, DrawsTheSeededPageOfTextLines) {
  const TestPattern t(1080, 2346, TestPattern::Mode::scroll);
  ASSERT_EQ(t.pageRows(), 7038);
  const std::vector<uint8_t>& page = t.page();

  // The first word: columns 48..53 of rows 40..57.
  EXPECT_EQ(pixelAt(page, 1080, 48, 40), (Pixel{41, 41, 41, 255}));
  EXPECT_EQ(pixelAt(page, 1080, 53, 57), (Pixel{41, 41, 41, 255}));
  EXPECT_EQ(pixelAt(page, 1080, 47, 40), kWhite);
  EXPECT_EQ(pixelAt(page, 1080, 54, 40), kWhite);
  EXPECT_EQ(pixelAt(page, 1080, 48, 39), kWhite);
  EXPECT_EQ(pixelAt(page, 1080, 48, 58), kWhite);
  // The second: columns 57..62, blue-tinted; the third starts after a 12-column gap.
  EXPECT_EQ(pixelAt(page, 1080, 57, 40), (Pixel{71, 71, 200, 255}));
  EXPECT_EQ(pixelAt(page, 1080, 62, 40), (Pixel{71, 71, 200, 255}));
  EXPECT_EQ(pixelAt(page, 1080, 63, 40), kWhite);
  EXPECT_EQ(pixelAt(page, 1080, 74, 40), kWhite);
  EXPECT_NE(pixelAt(page, 1080, 75, 40), kWhite);

  // 145 lines of text; the first has 66 words.
  int lines = 0;
  for (int y = 0; y < t.pageRows(); ++y) {
    if (!rowIsWhite(page, 1080, y) && (y == 0 || rowIsWhite(page, 1080, y - 1))) ++lines;
  }
  EXPECT_EQ(lines, 145);
  int words = 0;
  for (int x = 0; x < 1080; ++x) {
    if (pixelAt(page, 1080, x, 40) != kWhite && (x == 0 || pixelAt(page, 1080, x - 1, 40) == kWhite)) ++words;
  }
  EXPECT_EQ(words, 66);

  // The frame starts as the page's top.
  EXPECT_TRUE(frameRowIsPageRow(t, 0, 0));
  EXPECT_TRUE(frameRowIsPageRow(t, 2345, 2345));
}

TEST(TestPattern, SamePageForTheSameSize) {
  const TestPattern a(400, 300, TestPattern::Mode::scroll);
  const TestPattern b(400, 300, TestPattern::Mode::fling);
  EXPECT_EQ(a.page(), b.page());
}

TEST(TestPattern, ScrollShowsTwelveMoreRowsEveryPassAndWraps) {
  TestPattern t(1080, 2346, TestPattern::Mode::scroll);
  EXPECT_TRUE(t.next(0));
  EXPECT_TRUE(frameRowIsPageRow(t, 0, 12));
  for (int n = 2; n <= 500; ++n) ASSERT_TRUE(t.next(n));
  // 500 × 12 = 6000: the frame runs past the page's end and continues from its top.
  EXPECT_TRUE(frameRowIsPageRow(t, 0, 6000));
  EXPECT_TRUE(frameRowIsPageRow(t, 1037, 7037));
  EXPECT_TRUE(frameRowIsPageRow(t, 1038, 0));
  EXPECT_TRUE(frameRowIsPageRow(t, 2345, 1307));
}

TEST(TestPattern, LocalChangesOnlyTheRedBytesOfOneBlock) {
  TestPattern t(1080, 2346, TestPattern::Mode::local);
  const std::vector<uint8_t> before = t.frame();
  ASSERT_TRUE(t.next(0));
  ASSERT_TRUE(t.next(16));
  const std::vector<uint8_t>& after = t.frame();
  int changedRowsLow = 1 << 30, changedRowsHigh = -1;
  for (size_t i = 0; i < after.size(); ++i) {
    if (after[i] == before[i]) continue;
    const int y = static_cast<int>(i / (1080 * 4)), x = static_cast<int>(i % (1080 * 4) / 4);
    ASSERT_EQ(i % 4, 0u) << "only red bytes change";
    ASSERT_GE(x, 100);
    ASSERT_LE(x, 399);
    changedRowsLow = std::min(changedRowsLow, y);
    changedRowsHigh = std::max(changedRowsHigh, y);
  }
  EXPECT_EQ(changedRowsLow, 782);
  EXPECT_EQ(changedRowsHigh, 981);
  // After two passes the red byte at column x is (x + 14) mod 256.
  EXPECT_EQ(pixelAt(after, 1080, 100, 782)[0], 114);
  EXPECT_EQ(pixelAt(after, 1080, 250, 981)[0], (250 + 14) % 256);
}

TEST(TestPattern, LocalBlockIsClippedToASmallFrame) {
  TestPattern t(120, 60, TestPattern::Mode::local);
  EXPECT_TRUE(t.next(0));
  EXPECT_EQ(pixelAt(t.frame(), 120, 119, 20)[0], (119 + 7) % 256);
}

struct FlingStep {
  double t;
  bool changed;
  int offset;  // page row at the frame's top afterwards
};

TEST(TestPattern, FlingDragsSlowsDownRestsAndRestarts) {
  TestPattern t(400, 300, TestPattern::Mode::fling);
  const FlingStep steps[] = {
      {1000, true, 24},  // the cycle starts at the first call
      {1299, true, 48},  // still dragging
      {1650, true, 72},  // round((1 - 350 / 700) × 48) = 24
      {1999, false, 72}, // the speed has fallen below half a row
      {2000, false, 72},
      {3499, false, 72},
      {3500, true, 96},  // a new cycle
      {3800, true, 144}, // the fling starts at full speed, 48 rows
      {6100, true, 168}, // far past the period: back in a cycle's drag phase
  };
  for (const FlingStep& s : steps) {
    EXPECT_EQ(t.next(s.t), s.changed) << "at " << s.t;
    EXPECT_TRUE(frameRowIsPageRow(t, 0, s.offset)) << "at " << s.t;
  }
}

TEST(TestPattern, FlingWithZeroLengthCycleNeverChanges) {
  TestPattern t(400, 300, TestPattern::Mode::fling);
  t.setCycle({0, 0, 0});
  for (double ms : {0.0, 1.0, 500.0, 10000.0}) EXPECT_FALSE(t.next(ms));
  EXPECT_TRUE(frameRowIsPageRow(t, 0, 0));
}

// A temporary folder of the test's own.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/lumend-pattern-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

Options patternOptions(std::vector<std::string> args) {
  args.insert(args.begin(), {"--source", "test-pattern"});
  ParseResult r = parseOptions(args);
  EXPECT_TRUE(r.options) << r.err;
  return r.options.value_or(Options{});
}

int frameRowSource(const TestPattern& t, int y) { return pixelAt(t.frame(), t.width(), 0, y)[0]; }

TEST(MakeTestPattern, SizeFromTheCommandLine) {
  struct Case {
    std::vector<std::string> args;
    int width, height;
  } const cases[] = {
      {{}, 1080, 2346},
      {{"--size", "1080x"}, 1080, 2346},
      {{"--size", "x"}, 1080, 2346},
      {{"--size", "720x"}, 720, 2346},
      {{"--size", "640x480x9"}, 640, 480},
      {{"--size", "+640x0480"}, 640, 480},
  };
  for (const Case& c : cases) {
    const PatternSetup setup = makeTestPattern(patternOptions(c.args));
    ASSERT_TRUE(setup.pattern) << setup.error;
    EXPECT_EQ(setup.pattern->width(), c.width);
    EXPECT_EQ(setup.pattern->height(), c.height);
  }
  // Over 139264 blocks of 16x16 pixels (8192x4352 is at the limit), or a side below 1.
  for (const char* bad : {"0x100", "100x-1", "8193x4352", "8192x4353", "8192x8192", "2x2228225",
                          "9223372036854775807x9223372036854775807"}) {
    const PatternSetup setup = makeTestPattern(patternOptions({"--size", bad}));
    EXPECT_FALSE(setup.pattern) << bad;
    EXPECT_EQ(setup.error,
              "lumend: --size needs a width and height from 1 up to 139264 blocks of 16x16 pixels in all\n")
        << bad;
  }
}

TEST(MakeTestPattern, CycleCountsOnlyWithExactlyThreeIntegers) {
  struct Case {
    const char* cycle;
    bool movesAt250;  // the default cycle still drags at 250 ms; 100,100,100 rests by then
  } const cases[] = {{"100,100,100", false}, {"100,x,100", true}, {"100,100", true}, {"100,100,100,100", true}};
  for (const Case& c : cases) {
    const PatternSetup setup = makeTestPattern(patternOptions({"--pattern", "fling", "--cycle", c.cycle}));
    ASSERT_TRUE(setup.pattern);
    EXPECT_TRUE(setup.pattern->next(0));
    EXPECT_EQ(setup.pattern->next(250), c.movesAt250) << c.cycle;
  }
}

TEST(MakeTestPattern, PageScrollsItsBandAndLeavesTheRestStill) {
  TempDir dir;
  const std::string path = dir.file("shot.png");
  ASSERT_TRUE(testing::writePng(path, 400, 250, testing::rowNumbered(400, 250)));

  // 400 by 250: the band is rows 30 (12%) to 225 (90%), 195 rows.
  PatternSetup setup = makeTestPattern(patternOptions({"--size", "400x250", "--page", path}));
  ASSERT_TRUE(setup.pattern) << setup.error;
  TestPattern& t = *setup.pattern;
  EXPECT_EQ(t.pageRows(), 195);
  EXPECT_EQ(t.scrollTop(), 30);
  EXPECT_EQ(frameRowSource(t, 30), 30);
  ASSERT_TRUE(t.next(0));
  EXPECT_EQ(frameRowSource(t, 29), 29);
  EXPECT_EQ(frameRowSource(t, 30), 42);
  EXPECT_EQ(frameRowSource(t, 212), 224);
  EXPECT_EQ(frameRowSource(t, 213), 30);  // wraps within the band
  EXPECT_EQ(frameRowSource(t, 224), 41);
  EXPECT_EQ(frameRowSource(t, 225), 225);
  EXPECT_EQ(frameRowSource(t, 249), 249);
}

TEST(MakeTestPattern, PageOfAPhoneSizedFrameScrollsRows281To2110) {
  TempDir dir;
  const std::string path = dir.file("small.png");
  ASSERT_TRUE(testing::writePng(path, 40, 80, testing::rowNumbered(40, 80)));  // stretched to the frame
  PatternSetup setup = makeTestPattern(patternOptions({"--page", path}));
  ASSERT_TRUE(setup.pattern) << setup.error;
  EXPECT_EQ(setup.pattern->scrollTop(), 281);
  EXPECT_EQ(setup.pattern->pageRows(), 2111 - 281);
}

TEST(MakeTestPattern, PageBandFromTheValueAndClampedToTheFrame) {
  TempDir dir;
  const std::string path = dir.file("shot.png");
  ASSERT_TRUE(testing::writePng(path, 400, 250, testing::rowNumbered(400, 250)));
  struct Case {
    std::string page;
    int top, rows;
  } const cases[] = {
      {path + ":10:20", 10, 10},
      {path + "::10:20", 10, 10},   // empty pieces are dropped
      {path + ":-50:5", 0, 5},
      {path + ":200:9999", 200, 50},
      {path + ":100:50", 100, 1},   // a band upside down keeps one row
      {path + ":400:500", 249, 1},  // below the frame: kept on its last row
      {path + ":x:40", 30, 10},     // a top that is not a number falls back to 12%
      // The ends of the 64-bit range, and one past them (not a number: the 12% fallback).
      {path + ":1:-9223372036854775808", 1, 1},
      {path + ":100:-9223372036854775808", 100, 1},
      {path + ":9223372036854775807:-9223372036854775808", 249, 1},
      {path + ":-9223372036854775808:9223372036854775807", 0, 250},
      {path + ":9223372036854775807:9223372036854775807", 249, 1},
      {path + ":9223372036854775808:10", 30, 1},
  };
  for (const Case& c : cases) {
    PatternSetup setup = makeTestPattern(patternOptions({"--size", "400x250", "--page", c.page}));
    ASSERT_TRUE(setup.pattern) << c.page << ": " << setup.error;
    EXPECT_EQ(setup.pattern->scrollTop(), c.top) << c.page;
    EXPECT_EQ(setup.pattern->pageRows(), c.rows) << c.page;
    setup.pattern->next(0);
    EXPECT_EQ(frameRowSource(*setup.pattern, c.top), c.top + 12 % c.rows) << c.page;
  }
}

TEST(TestPattern, ScreenshotBandOfAnyEndsStaysInsideTheFrame) {
  constexpr int64_t kMin = INT64_MIN, kMax = INT64_MAX;
  struct Case {
    int64_t top, bottom;
    int scrollTop, rows;
  } const cases[] = {
      {1, kMin, 1, 1},       {100, kMin, 100, 1}, {kMax, kMin, 249, 1}, {kMin, kMin, 0, 1},
      {kMin, kMax, 0, 250},  {kMax, kMax, 249, 1}, {-1, 0, 0, 1},       {0, 250, 0, 250},
      {249, 250, 249, 1},    {249, kMax, 249, 1},  {-5, 3, 0, 3},       {250, 260, 249, 1},
  };
  const std::vector<uint8_t> shot = testing::rowNumbered(400, 250);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "top " << c.top << ", bottom " << c.bottom);
    TestPattern t(400, 250, TestPattern::Mode::scroll);
    t.useScreenshot(shot, c.top, c.bottom);
    EXPECT_EQ(t.scrollTop(), c.scrollTop);
    EXPECT_EQ(t.pageRows(), c.rows);
    EXPECT_EQ(t.page().size(), static_cast<size_t>(c.rows) * 400 * 4);
    ASSERT_TRUE(t.next(0));
    EXPECT_EQ(frameRowSource(t, c.scrollTop), c.scrollTop + 12 % c.rows);
    // Outside the band the screenshot stays as it was.
    if (c.scrollTop > 0) {
      EXPECT_EQ(frameRowSource(t, c.scrollTop - 1), c.scrollTop - 1);
    }
    if (c.scrollTop + c.rows < 250) {
      EXPECT_EQ(frameRowSource(t, c.scrollTop + c.rows), c.scrollTop + c.rows);
    }
  }
}

TEST(MakeTestPattern, UnreadablePageIsAUsageError) {
  TempDir dir;
  const std::string text = dir.file("notes.txt");
  FILE* f = fopen(text.c_str(), "w");
  fputs("not an image", f);
  fclose(f);
  struct Case {
    std::string page, error;
  } const cases[] = {
      {dir.file("missing.png"), "lumend: can't read " + dir.file("missing.png") + " as a 400x250 image\n"},
      {text + ":1:2", "lumend: can't read " + text + " as a 400x250 image\n"},
      {"::", "lumend: can't read  as a 400x250 image\n"},
  };
  for (const Case& c : cases) {
    const PatternSetup setup = makeTestPattern(patternOptions({"--size", "400x250", "--page", c.page}));
    EXPECT_FALSE(setup.pattern);
    EXPECT_EQ(setup.error, c.error);
  }
}

// Time moves only when the loop sleeps.
class FakeLoopClock final : public LoopClock {
 public:
  double now = 5000;
  double monotonicMs() override { return now; }
  uint64_t wallUs() override { return 1'700'000'000'000'000 + static_cast<uint64_t>(now * 1000); }
  void sleepUntilMs(double ms) override { now = std::max(now, ms); }
};

struct LoopRun {
  std::vector<double> frameTimes;  // monotonic ms of each handed frame
  std::vector<uint64_t> pts;
  int finishes = 0;
  double finishedAt = 0;
};

LoopRun runLoop(TestPattern& pattern, int fps, int64_t frames, FakeLoopClock& clock) {
  LoopRun run;
  runTestPatternLoop(
      pattern, fps, frames, clock,
      [&](const SourceFrame& f) {
        EXPECT_EQ(f.base, pattern.frame().data());
        EXPECT_EQ(f.width, pattern.width());
        EXPECT_EQ(f.height, pattern.height());
        EXPECT_EQ(f.rowBytes, pattern.width() * 4);
        EXPECT_FALSE(f.bottomUp);
        EXPECT_FALSE(f.persistent);
        run.frameTimes.push_back(clock.now);
        run.pts.push_back(f.ptsUs);
      },
      [&] {
        ++run.finishes;
        run.finishedAt = clock.now;
      });
  return run;
}

TEST(TestPatternLoop, HandsEveryChangedFrameAtTheFrameRateThenFinishes) {
  TestPattern pattern(400, 300, TestPattern::Mode::scroll);
  FakeLoopClock clock;
  const LoopRun run = runLoop(pattern, 50, 5, clock);
  EXPECT_EQ(run.frameTimes, (std::vector<double>{5000, 5020, 5040, 5060, 5080}));
  EXPECT_EQ(run.pts.front(), 1'700'000'005'000'000u);
  EXPECT_EQ(run.finishes, 1);
  EXPECT_EQ(run.finishedAt, 5000 + 100 + 200);  // the last pass's slot, then 200 ms
}

TEST(TestPatternLoop, OneFrameThenTheEndAfter200Ms) {
  TestPattern pattern(400, 300, TestPattern::Mode::scroll);
  FakeLoopClock clock;
  const LoopRun run = runLoop(pattern, 20, 1, clock);
  EXPECT_EQ(run.frameTimes, std::vector<double>{5000});
  EXPECT_EQ(run.finishes, 1);
  EXPECT_EQ(run.finishedAt, 5000 + 50 + 200);
}

TEST(TestPatternLoop, FirstPassIsHandedEvenWhenNothingChanged) {
  TestPattern pattern(400, 300, TestPattern::Mode::fling);
  pattern.setCycle({0, 0, 0});
  FakeLoopClock clock;
  const LoopRun run = runLoop(pattern, 60, 30, clock);
  EXPECT_EQ(run.frameTimes.size(), 1u);
  EXPECT_EQ(run.finishes, 1);
}

TEST(TestPatternLoop, FlingHandsNoFrameWhileResting) {
  TestPattern pattern(400, 300, TestPattern::Mode::fling);
  FakeLoopClock clock;
  const LoopRun run = runLoop(pattern, 60, 200, clock);  // 3.3 s: one cycle and a half
  ASSERT_FALSE(run.frameTimes.empty());
  int resting = 0, afterRest = 0;
  for (double t : run.frameTimes) {
    const double e = t - 5000;
    if (e >= 1000 && e < 2500) ++resting;
    if (e >= 2500) ++afterRest;
  }
  EXPECT_EQ(resting, 0);
  EXPECT_GT(afterRest, 30);
  EXPECT_EQ(run.finishes, 1);
}

TEST(TestPatternLoop, NegativeFrameCountMakesNoFrame) {
  TestPattern pattern(400, 300, TestPattern::Mode::scroll);
  FakeLoopClock clock;
  const LoopRun run = runLoop(pattern, 60, -1, clock);
  EXPECT_TRUE(run.frameTimes.empty());
  EXPECT_EQ(run.finishes, 1);
  EXPECT_EQ(run.finishedAt, 5200);
}

TEST(TestPatternLoop, LatePassesCatchUpWithoutSkipping) {
  TestPattern pattern(400, 300, TestPattern::Mode::scroll);
  FakeLoopClock clock;
  int handed = 0;
  runTestPatternLoop(
      pattern, 100, 10, clock,
      [&](const SourceFrame&) {
        if (++handed == 2) clock.now += 55;  // one slow encode: five slots late
      },
      [] {});
  EXPECT_EQ(handed, 10);
  EXPECT_EQ(clock.now, 5000 + 100 + 200);
}

}  // namespace
}  // namespace lumend
