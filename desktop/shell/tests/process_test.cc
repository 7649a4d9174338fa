#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/held_program.h"

namespace zelk {
namespace {

SpawnOptions shell(const std::string& script, Stream in = Stream::Null) {
  return {{"/bin/sh", "-c", script}, std::nullopt, in, Stream::Pipe, Stream::Pipe};
}

TEST(RunToEnd, CollectsBothOutputsAndTheExitStatus) {
  RunResult r = runToEnd(shell("echo out; echo err >&2; exit 3"));
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_EQ(r.status, 3);
}

TEST(RunToEnd, ChattyChildOnBothStreamsNeverBlocks) {
  RunResult r = runToEnd(shell("head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"));
  EXPECT_EQ(r.out.size(), 300000u);
  EXPECT_EQ(r.err.size(), 300000u);
  EXPECT_EQ(r.status, 0);
}

TEST(RunToEnd, FeedsStandardInputAndSurvivesAChildThatStopsReading) {
  EXPECT_EQ(runToEnd(shell("cat", Stream::Pipe), "a\nb").out, "a\nb");
  RunResult r = runToEnd(shell("exit 0", Stream::Pipe), std::string(1 << 20, 'x'));
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.status, 0);
}

TEST(RunToEnd, SignalledChildGivesMinusOne) {
  EXPECT_EQ(runToEnd(shell("kill -TERM $$")).status, -1);
}

TEST(RunToEnd, MissingProgramIsNotStartedAndCarriesTheSystemText) {
  RunResult r = runToEnd({{"/nonexistent/cv"}, std::nullopt, Stream::Null, Stream::Pipe, Stream::Pipe});
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.error, "No such file or directory (os error 2)");
}

TEST(RunToEnd, PathIsReplacedOnlyWhenAsked) {
  SpawnOptions options = shell("printf %s \"$PATH\"");
  options.path = "/a:/b";
  EXPECT_EQ(runToEnd(options).out, "/a:/b");
  EXPECT_EQ(runToEnd(shell("printf %s \"$PATH\"")).out, std::getenv("PATH"));
}

TEST(RunWithLimit, AProgramThatEndsInTimeGivesItsStatus) {
  const std::pair<const char*, int> cases[] = {{"exit 3", 3}, {"kill -TERM $$", -1}};
  for (const auto& [script, status] : cases) {
    LimitedRun r = runWithLimit({"/bin/sh", "-c", script}, testing::kPatience);
    EXPECT_TRUE(r.started) << script;
    EXPECT_FALSE(r.overran) << script;
    EXPECT_EQ(r.status, status) << script;
  }
  LimitedRun missing = runWithLimit({"/nonexistent/systemctl"}, testing::kPatience);
  EXPECT_FALSE(missing.started);
  EXPECT_EQ(missing.error, "No such file or directory (os error 2)");
}

// The program would answer only once released (or after its own bound of about 30 s, saying it
// ended); killed at the limit, it never says so, and it is reaped without the caller waiting.
TEST(RunWithLimit, AProgramStillRunningAtTheLimitIsKilledAndReaped) {
  testing::ScratchFolder dir;
  testing::HeldProgram held(dir, "systemctl", 0);
  LimitedRun r = runWithLimit({held.path().string()}, std::chrono::milliseconds(50));
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.overran);
  EXPECT_EQ(r.status, -1);
  ASSERT_GT(r.pid, 0);
  // A zombie still answers kill(pid, 0); a reaped child does not.
  EXPECT_TRUE(testing::eventually([&] { return ::kill(r.pid, 0) != 0 && errno == ESRCH; }));
  EXPECT_EQ(held.log().find("ended"), std::string::npos) << held.log();
}

TEST(LineReader, StripsNewlineAndCarriageReturnAndKeepsTheLastLine) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string text = "one\r\ntwo\n\nlast";
  ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fds[1]);
  LineReader reader(fds[0]);
  std::vector<std::string> lines;
  while (auto line = reader.next()) lines.push_back(*line);
  ::close(fds[0]);
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "", "last"}));
}

// Lines read from what a writer thread puts into a pipe, in pieces of `piece` bytes.
struct PipedLines {
  std::vector<std::string> lines;
  bool overLong = false;
  size_t scanned = 0;
};

PipedLines readPiped(const std::string& text, size_t maxLine = SIZE_MAX, size_t piece = 8192) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("no pipe");
  std::thread writer([&] {
    for (size_t at = 0; at < text.size(); at += piece) {
      if (writeAll(fds[1], std::string_view(text).substr(at, piece)) != 0) break;
    }
    ::close(fds[1]);
  });
  LineReader reader(fds[0], maxLine);
  PipedLines got;
  while (auto line = reader.next()) got.lines.push_back(*line);
  got.overLong = reader.overLong();
  got.scanned = reader.scanned();
  ::close(fds[0]);  // a writer held by a full pipe gets EPIPE
  writer.join();
  return got;
}

TEST(LineReader, SearchesEveryByteForTheLineEndOnceHoweverLongTheLine) {
  // A line many reads long, then short ones: searching again from the start of the line after
  // each read would look at the long line's bytes over and over.
  const std::string text = std::string(4 << 20, 'x') + "\n" + "a\nb\n";
  PipedLines got = readPiped(text);
  ASSERT_EQ(got.lines.size(), 3u);
  EXPECT_EQ(got.lines[0].size(), size_t(4 << 20));
  EXPECT_EQ(got.lines[2], "b");
  EXPECT_EQ(got.scanned, text.size());
}

TEST(LineReader, ALineLongerThanTheLimitEndsTheReadingAsAFailureWould) {
  struct Case {
    std::string text;
    size_t piece;  // bytes a read can take at most
    std::vector<std::string> lines;
    bool overLong;
  } cases[] = {
      {"12345\n123456\nafter\n", 8192, {"12345"}, true},
      {"12345\n12345\nlast", 8192, {"12345", "12345", "last"}, false},
      {"1234\r\n", 8192, {"1234"}, false},
      {"12345\r\n", 8192, {}, true},  // the "\r" is part of the line until the "\n" ends it
      {"123456", 8192, {}, true},
      {"12", 1, {"12"}, false},
      {"12345\n123456", 1, {"12345"}, true},
      {"12345" + std::string(20000, 'x') + "\nafter\n", 8192, {}, true},  // over several reads
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    PipedLines got = readPiped(c.text, 5, c.piece);
    EXPECT_EQ(got.lines, c.lines);
    EXPECT_EQ(got.overLong, c.overLong);
  }
}

TEST(LineReader, AnOverLongLineIsGivenUpHoldingNoMoreThanTheLimitAndOneRead) {
  // A line far past the limit, that the writer only ends after 64 MiB.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const size_t limit = 1 << 20;
  std::thread writer([&] {
    const std::string block(8192, 'x');
    for (size_t sent = 0; sent < 64 * limit && writeAll(fds[1], block) == 0;) sent += block.size();
    writeAll(fds[1], "\n");
    ::close(fds[1]);
  });
  LineReader reader(fds[0], limit);
  EXPECT_EQ(reader.next(), std::nullopt);
  EXPECT_TRUE(reader.overLong());
  EXPECT_LE(reader.scanned(), limit + 8192);
  EXPECT_EQ(reader.next(), std::nullopt);
  ::close(fds[0]);
  writer.join();
}

}  // namespace
}  // namespace zelk
