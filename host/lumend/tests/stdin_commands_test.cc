#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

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
  LineFramer framer([&](std::string_view line) { lines.emplace_back(line); },
                    [&](std::string_view start) { lines.push_back("over-long: " + std::string(start)); });
  FdSource source(fds[0]);
  readLines(source, framer);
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

// Serves `size` bytes of `fill` followed by `tail`, in reads of at most `chunk` bytes, without
// ever holding the whole input; records the framer's held bytes at every read.
class ScriptedSource final : public ByteSource {
 public:
  ScriptedSource(size_t size, char fill, std::string tail, size_t chunk)
      : size_(size), fill_(fill), tail_(std::move(tail)), chunk_(chunk) {}

  void watch(const LineFramer* framer) { framer_ = framer; }

  ssize_t read(char* buffer, size_t size) override {
    if (framer_) maxHeld = std::max(maxHeld, framer_->held());
    ++reads;
    if (reads % 3 == 0) {  // a signal now and then: the reader must retry
      errno = EINTR;
      return -1;
    }
    size = std::min(size, chunk_);
    size_t n = 0;
    for (; n < size && at_ < size_; ++n, ++at_) buffer[n] = fill_;
    for (; n < size && at_ - size_ < tail_.size(); ++n, ++at_) buffer[n] = tail_[at_ - size_];
    return static_cast<ssize_t>(n);
  }

  size_t reads = 0;
  size_t maxHeld = 0;

 private:
  size_t size_;
  char fill_;
  std::string tail_;
  size_t chunk_;
  size_t at_ = 0;
  const LineFramer* framer_ = nullptr;
};

struct Framed {
  std::vector<std::string> lines;
  std::vector<std::string> overLong;  // the start each over-long line was reported with
  size_t maxHeld = 0;
};

Framed frame(ScriptedSource& source) {
  Framed out;
  LineFramer framer([&](std::string_view line) { out.lines.emplace_back(line); },
                    [&](std::string_view start) { out.overLong.emplace_back(start); });
  source.watch(&framer);
  readLines(source, framer);
  out.maxHeld = source.maxHeld;
  return out;
}

TEST(ReadLines, LinesUpToTheLimitArriveWholeAcrossReads) {
  const std::string full(kMaxCommandLine, 'q');
  for (const size_t chunk : {size_t{1}, size_t{7}, size_t{4096}}) {
    ScriptedSource source(kMaxCommandLine, 'q', "\nkey\n" + full, chunk);
    const Framed got = frame(source);
    EXPECT_EQ(got.lines, (std::vector<std::string>{full, "key", full})) << "reads of " << chunk;
    EXPECT_TRUE(got.overLong.empty());
  }
}

TEST(ReadLines, OverLongLinesAreReportedOnceAndDroppedUpToTheirLineFeed) {
  const std::string start(kOverLongEcho, 'x');
  struct Case {
    const char* name;
    size_t size;  // bytes of 'x' before the tail
    std::string tail;
    std::vector<std::string> lines;
    size_t reports;
  } const cases[] = {
      {"one byte over, then a command", kMaxCommandLine + 1, "\nkey 2\n", {"key 2"}, 1},
      {"over the limit at the end of input", kMaxCommandLine + 1, "", {}, 1},
      {"over the limit with its carriage return", kMaxCommandLine, "\r\nkey\n", {"key"}, 1},
      {"two in a row", kMaxCommandLine + 5, "\n" + std::string(5000, 'x') + "\nkey\n", {"key"}, 2},
      {"its line feed right after the limit", kMaxCommandLine + 1, "\n\n", {""}, 1},
  };
  for (const Case& c : cases) {
    for (const size_t chunk : {size_t{1}, size_t{100}, size_t{4096}}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", reads of " << chunk);
      ScriptedSource source(c.size, 'x', c.tail, chunk);
      const Framed got = frame(source);
      EXPECT_EQ(got.lines, c.lines);
      EXPECT_EQ(got.overLong, std::vector<std::string>(c.reports, start));
      EXPECT_LE(got.maxHeld, kMaxCommandLine);
    }
  }
}

// A parent that writes 64 MiB without a line feed costs neither memory nor a 64 MiB echo, and
// the command after it is still carried out.
TEST(ReadLines, HugeLineThenACommand) {
  RecordingEncoder encoder;
  std::string reported;
  const auto report = [&](std::string_view text) { reported += text; };
  LineFramer framer([&](std::string_view line) { runCommand(line, 60, encoder, report); },
                    [&](std::string_view start) { reportOverLongLine(start, report); });
  ScriptedSource source(size_t{64} << 20, 'q', "\nkey 2\n", 65536);
  source.watch(&framer);
  readLines(source, framer);
  EXPECT_EQ(reported, "lumend: unknown command " + std::string(kOverLongEcho, 'q') + "…\n");
  EXPECT_EQ(encoder.calls, std::vector<std::string>{"key 2"});
  EXPECT_LE(source.maxHeld, kMaxCommandLine);
}

}  // namespace
}  // namespace lumend
