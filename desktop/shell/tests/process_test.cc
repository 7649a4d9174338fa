#include "platform/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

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

}  // namespace
}  // namespace zelk
