#include <gtest/gtest.h>

#include <climits>
#include <functional>

#include "app/options.h"

namespace lumend {
namespace {

TEST(Usage, IsTheExactTextWithoutFinalNewline) {
  EXPECT_EQ(kUsage.size(), 1096u);
  EXPECT_TRUE(kUsage.starts_with("usage: lumend [--source grpc|test-pattern] [--grpc host:port]"));
  EXPECT_TRUE(kUsage.ends_with("when --grpc/--token aren't given."));
  EXPECT_NE(kUsage.find("\"quality <scale‰> <bps> <fps> <maxQP> [minQP]\""), std::string_view::npos);
}

struct IntegerCase {
  const char* text;
  std::optional<int64_t> value;
};

TEST(ParseInteger, AcceptsSignedDecimalInSixtyFourBitsOnly) {
  const IntegerCase cases[] = {
      {"0", 0},
      {"42", 42},
      {"+5", 5},
      {"-5", -5},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {"--5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"5\n", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"1.0", std::nullopt},
      {"١٢", std::nullopt},
  };
  for (const IntegerCase& c : cases) EXPECT_EQ(parseInteger(c.text), c.value) << '"' << c.text << '"';
}

struct ErrorCase {
  std::vector<std::string> args;
  int exitCode;
  std::string out;
  std::string err;
};

TEST(ParseOptions, HelpAndUsageErrorsPrintTheExactTexts) {
  const std::string usage(kUsage);
  const ErrorCase cases[] = {
      {{"--help"}, 0, usage + "\n", ""},
      {{"--source", "foo", "--bogus", "--help"}, 0, usage + "\n", ""},
      {{"--frames", "-h"}, 0, usage + "\n", ""},
      {{"--stats", "--stats"}, 2, "", "unknown arguments: [\"--stats\"]\n" + usage + "\n"},
      {{"--fps", "30", "extra", "--fps", "20"},
       2,
       "",
       "unknown arguments: [\"extra\", \"--fps\", \"20\"]\n" + usage + "\n"},
      {{"--source"}, 2, "", "--source needs a value\n"},
      {{"--stats", "--page"}, 2, "", "--page needs a value\n"},
      // Options are taken in a fixed order, so --source is missing its value before --frames
      // could have claimed it.
      {{"--frames", "--source"}, 2, "", "--source needs a value\n"},
      {{"--source", "foo"}, 2, "", usage},
      {{"--source", "Test-Pattern"}, 2, "", usage},
      {{"--fps", "0"}, 2, "", "lumend: --fps must be from 1 to 2147483647\n"},
      {{"--fps", "-30"}, 2, "", "lumend: --fps must be from 1 to 2147483647\n"},
      {{"--fps", "2147483648"}, 2, "", "lumend: --fps must be from 1 to 2147483647\n"},
  };
  for (const ErrorCase& c : cases) {
    const ParseResult r = parseOptions(c.args);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_FALSE(r.options.has_value());
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(ParseOptions, DefaultsWithoutArguments) {
  const ParseResult r = parseOptions({});
  ASSERT_TRUE(r.options);
  const Options& o = *r.options;
  EXPECT_EQ(o.source, "grpc");
  EXPECT_EQ(o.config.codec, Codec::h264);
  EXPECT_EQ(o.config.bitRate, 8000000);
  EXPECT_EQ(o.config.fps, 60);
  EXPECT_TRUE(o.config.skipUnchanged);
  EXPECT_FALSE(o.config.lowLatencyRateControl);
  EXPECT_EQ(o.stripes, 1);
  EXPECT_EQ(o.pattern, TestPattern::Mode::scroll);
  EXPECT_FALSE(o.pageArg);
  EXPECT_TRUE(o.cycleArg.empty());
  EXPECT_EQ(o.size, (std::vector<int64_t>{1080, 2346}));
  EXPECT_EQ(o.maxFrames, 0);
  EXPECT_FALSE(o.showStats);
  EXPECT_FALSE(o.discard);
  EXPECT_FALSE(o.bottomUp);
  EXPECT_EQ(o.transportArg, "mmap");
  EXPECT_FALSE(o.grpcArg);
  EXPECT_EQ(o.maxSizeArg, 0);
  EXPECT_FALSE(o.tokenArg);
}

struct ValueCase {
  std::vector<std::string> args;
  std::function<void(const Options&)> check;
};

TEST(ParseOptions, ValuesAndTheirFallbacks) {
  using V = std::vector<int64_t>;
  const ValueCase cases[] = {
      {{"--source", "test-pattern"}, [](const Options& o) { EXPECT_EQ(o.source, "test-pattern"); }},
      {{"--hevc"}, [](const Options& o) { EXPECT_EQ(o.config.codec, Codec::hevc); }},
      {{"--codec", "hevc"}, [](const Options& o) { EXPECT_EQ(o.config.codec, Codec::hevc); }},
      {{"--hevc", "--codec", "h264"}, [](const Options& o) { EXPECT_EQ(o.config.codec, Codec::h264); }},
      {{"--codec", "h264", "--hevc"}, [](const Options& o) { EXPECT_EQ(o.config.codec, Codec::h264); }},
      {{"--hevc", "--codec", "av1"}, [](const Options& o) { EXPECT_EQ(o.config.codec, Codec::hevc); }},
      {{"--bitrate", "+5"}, [](const Options& o) { EXPECT_EQ(o.config.bitRate, 5); }},
      {{"--bitrate", " 5"}, [](const Options& o) { EXPECT_EQ(o.config.bitRate, 8000000); }},
      {{"--bitrate", "9223372036854775807"},
       [](const Options& o) { EXPECT_EQ(o.config.bitRate, INT64_MAX); }},
      {{"--bitrate", "9223372036854775808"},
       [](const Options& o) { EXPECT_EQ(o.config.bitRate, 8000000); }},
      {{"--fps", "x"}, [](const Options& o) { EXPECT_EQ(o.config.fps, 60); }},
      {{"--fps", "+30"}, [](const Options& o) { EXPECT_EQ(o.config.fps, 30); }},
      {{"--no-skip", "--low-latency-rc"},
       [](const Options& o) {
         EXPECT_FALSE(o.config.skipUnchanged);
         EXPECT_TRUE(o.config.lowLatencyRateControl);
       }},
      {{"--stripes", "x"}, [](const Options& o) { EXPECT_EQ(o.stripes, 1); }},
      {{"--stripes", "4"}, [](const Options& o) { EXPECT_EQ(o.stripes, 4); }},
      {{"--pattern", "fling"}, [](const Options& o) { EXPECT_EQ(o.pattern, TestPattern::Mode::fling); }},
      {{"--pattern", "local"}, [](const Options& o) { EXPECT_EQ(o.pattern, TestPattern::Mode::local); }},
      {{"--pattern", "wobble"}, [](const Options& o) { EXPECT_EQ(o.pattern, TestPattern::Mode::scroll); }},
      // A value is whatever follows its option, even another option.
      {{"--page", "--stats"},
       [](const Options& o) {
         EXPECT_EQ(o.pageArg, "--stats");
         EXPECT_FALSE(o.showStats);
       }},
      {{"--page", "shot.png:10:20"}, [](const Options& o) { EXPECT_EQ(o.pageArg, "shot.png:10:20"); }},
      {{"--cycle", "100,,200,300"}, [](const Options& o) { EXPECT_EQ(o.cycleArg, (V{100, 200, 300})); }},
      {{"--cycle", "100,x,300"}, [](const Options& o) { EXPECT_EQ(o.cycleArg, (V{100, 300})); }},
      {{"--size", "1080x"}, [](const Options& o) { EXPECT_EQ(o.size, V{1080}); }},
      {{"--size", "x"}, [](const Options& o) { EXPECT_EQ(o.size, V{}); }},
      {{"--size", "720x1280"}, [](const Options& o) { EXPECT_EQ(o.size, (V{720, 1280})); }},
      {{"--size", "720X1280"}, [](const Options& o) { EXPECT_EQ(o.size, V{}); }},
      {{"--frames", "x"}, [](const Options& o) { EXPECT_EQ(o.maxFrames, 0); }},
      {{"--frames", "-1"}, [](const Options& o) { EXPECT_EQ(o.maxFrames, -1); }},
      {{"--stats", "--null", "--bottom-up", "--top-down"},
       [](const Options& o) {
         EXPECT_TRUE(o.showStats);
         EXPECT_TRUE(o.discard);
         EXPECT_TRUE(o.bottomUp);
       }},
      {{"--transport", "inband", "--grpc", "10.0.0.2:9000", "--token", "t0k", "--max-size", "1280"},
       [](const Options& o) {
         EXPECT_EQ(o.transportArg, "inband");
         EXPECT_EQ(o.grpcArg, "10.0.0.2:9000");
         EXPECT_EQ(o.tokenArg, "t0k");
         EXPECT_EQ(o.maxSizeArg, 1280);
       }},
      {{"--max-size", "big"}, [](const Options& o) { EXPECT_EQ(o.maxSizeArg, 0); }},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ParseResult r = parseOptions(c.args);
    ASSERT_TRUE(r.options) << r.err;
    EXPECT_EQ(r.exitCode, 0);
    c.check(*r.options);
  }
}

}  // namespace
}  // namespace lumend
