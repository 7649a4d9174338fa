#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "app/stdin_commands.h"

namespace lumend {
namespace {

struct CommandCase {
  const char* line;
  StdinCommand expected;
  int configuredFps = 60;
};

TEST(ParseCommand, CommandsTheirClampingAndWhatIsIgnored) {
  const CommandCase cases[] = {
      {"key", KeyCommand{}},
      {"key 2", KeyCommand{2}},
      {"key abc", KeyCommand{}},
      {"key 2 junk", KeyCommand{2}},
      {"key  +3 ", KeyCommand{3}},
      {"key 99999999999", KeyCommand{INT32_MAX}},
      {"bitrate 4000000", BitRateCommand{4000000}},
      {"bitrate 10", BitRateCommand{10}},  // no floor here: each stripe's share has one
      {"bitrate", IgnoredCommand{}},
      {"bitrate fast", IgnoredCommand{}},
      {"quality 500 1000 90 30", QualityCommand{500, 50000, 60, 30, 0}},
      {"quality 50 100000 0 60 -5", QualityCommand{125, 100000, 1, 51, 0}},
      {"quality 500 x 1000000 30 28", QualityCommand{500, 1000000, 30, 28, 0}},
      {"quality 500 x 1000000 30 28", QualityCommand{500, 1000000, 24, 28, 0}, 24},
      {"quality 2000 1000000 30 20 10 99", QualityCommand{1000, 1000000, 30, 20, 10}},
      {"quality 750 2000000 -4 20 60", QualityCommand{750, 2000000, 1, 20, 51}},
      {"quality 500 1000000 30", IgnoredCommand{}},
      {"quality", IgnoredCommand{}},
      {"refine 2 2000 60", RefineCommand{2, 1000, 51}},
      {"refine 1 100 -3", RefineCommand{1, 125, 0}},
      {"refine 1 x 500 20", RefineCommand{1, 500, 20}},
      {"refine 2 500", IgnoredCommand{}},
      {"refine 1 1000 20 5", IgnoredCommand{}},
      {"", UnknownCommand{}},
      {"   ", UnknownCommand{}},
      {"KEY", UnknownCommand{}},
      {"key\t1", UnknownCommand{}},  // only spaces separate words
      {"keys", UnknownCommand{}},
      {"reboot now", UnknownCommand{}},
  };
  for (const CommandCase& c : cases) {
    EXPECT_EQ(parseCommand(c.line, c.configuredFps), c.expected)
        << '"' << c.line << "\" at " << c.configuredFps << " fps";
  }
}

// Records every call it receives, in order, as text.
class RecordingEncoder final : public EncoderControl {
 public:
  std::vector<std::string> calls;
  void requestKeyframe(std::optional<int> stripe) override {
    calls.push_back(stripe ? "key " + std::to_string(*stripe) : "key all");
  }
  void setBitRate(int64_t b) override { calls.push_back("bitrate " + std::to_string(b)); }
  void setQuality(int scale, int64_t bitRate, int fps, int maxQP, int minQP) override {
    calls.push_back("quality " + std::to_string(scale) + " " + std::to_string(bitRate) + " " +
                    std::to_string(fps) + " " + std::to_string(maxQP) + " " + std::to_string(minQP));
  }
  void refine(int stripe, int scale, int maxQP) override {
    calls.push_back("refine " + std::to_string(stripe) + " " + std::to_string(scale) + " " +
                    std::to_string(maxQP));
  }
};

TEST(RunCommand, CallsTheEncoderOrReportsUnknownLines) {
  RecordingEncoder encoder;
  std::string reported;
  const auto report = [&](std::string_view text) { reported += text; };
  for (const char* line : {"key", "key 2", "bitrate 3000000", "quality 500 1000 90 30", "refine 2 500",
                           "refine 1 1000 20", "", "Key 1", "bitrate x"}) {
    runCommand(line, 60, encoder, report);
  }
  EXPECT_EQ(encoder.calls, (std::vector<std::string>{"key all", "key 2", "bitrate 3000000",
                                                     "quality 500 50000 60 30 0", "refine 1 1000 20"}));
  EXPECT_EQ(reported, "lumend: unknown command \nlumend: unknown command Key 1\n");
}

// Feeds `input` through a pipe (from a thread, so inputs larger than the pipe work).
std::vector<std::string> linesOf(const std::string& input) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  std::thread writer([&] {
    size_t at = 0;
    while (at < input.size()) {
      const ssize_t n = write(fds[1], input.data() + at, std::min<size_t>(input.size() - at, 1000));
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    close(fds[1]);
  });
  std::vector<std::string> lines;
  readLines(fds[0], [&](std::string_view line) { lines.emplace_back(line); });
  writer.join();
  close(fds[0]);
  return lines;
}

TEST(ReadLines, SplitsAtLineFeedsAndKeepsAnUnterminatedLastLine) {
  EXPECT_EQ(linesOf("key\r\nbitrate 5\n\nlast"),
            (std::vector<std::string>{"key", "bitrate 5", "", "last"}));
  EXPECT_EQ(linesOf("one\n"), (std::vector<std::string>{"one"}));
  EXPECT_EQ(linesOf(""), std::vector<std::string>{});
  // A carriage return inside a line is part of it; only the one before the line feed goes.
  EXPECT_EQ(linesOf("a\rb\r\r\n"), (std::vector<std::string>{"a\rb\r"}));
  // Without a line feed after it, a last carriage return is no line end either.
  EXPECT_EQ(linesOf("key\r"), (std::vector<std::string>{"key\r"}));
  EXPECT_EQ(linesOf("key\r\nkey 1\r"), (std::vector<std::string>{"key", "key 1\r"}));
}

TEST(ReadLines, LinesLongerThanOneReadArriveWhole) {
  const std::string longLine(20000, 'q');
  EXPECT_EQ(linesOf(longLine + "\nkey\n" + longLine),
            (std::vector<std::string>{longLine, "key", longLine}));
}

}  // namespace
}  // namespace lumend
