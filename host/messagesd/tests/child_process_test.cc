#include "base/child_process.h"

#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fake_program.h"
#include "tests/support/fixture_db.h"

namespace messagesd {
namespace {

using testing::readFile;
using testing::readLines;
using testing::TempDir;
using testing::writeScript;
using namespace std::chrono_literals;

TEST(ChildProcess, PassesEveryArgumentUnchangedAndReportsOutputAndStatus) {
  TempDir dir;
  writeScript(dir.file("prog"), "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + dir.file("argv") +
                                    "'; done\necho out-text\necho err-text >&2\nexit 3");
  const std::vector<std::string> args = {"-e", "two words", "--", "-n", "*", "$HOME", "é ✓", "'\""};
  ChildResult r = runChild(dir.file("prog"), args);
  EXPECT_FALSE(r.timedOut);
  EXPECT_FALSE(r.signaled);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "out-text\n");
  EXPECT_EQ(r.err, "err-text\n");
  EXPECT_EQ(readLines(dir.file("argv")), args);
}

TEST(ChildProcess, ChattyChildOnBothPipesFinishesInsteadOfTimingOut) {
  TempDir dir;
  // 4 MiB on each stream: far beyond a pipe's buffer, so an undrained pipe would stall it.
  writeScript(dir.file("prog"),
              "head -c 4194304 /dev/zero >&2\nhead -c 4194304 /dev/zero\nexit 0");
  ChildOptions options;
  options.deadline = 60s;
  ChildResult r = runChild(dir.file("prog"), {}, options);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.size(), options.maxCapture);
  EXPECT_EQ(r.err.size(), options.maxCapture);
}

struct DeadlineCase {
  const char* name;
  const char* body;  // runs until killed; may write to $0.term when asked to terminate
  bool expectTermNoticed;
  // Time the child gets between the request to terminate and the kill; only a child that
  // answers the request needs it.
  std::chrono::milliseconds killGrace;
};

// The deadline leaves a loaded machine ample time to start the shell and set its trap: a
// deadline that passed first would end the child before it wrote its pid or could hear TERM.
constexpr std::chrono::milliseconds kChildDeadline = 5s;

class ChildDeadline : public ::testing::TestWithParam<DeadlineCase> {};

TEST_P(ChildDeadline, ChildPastDeadlineIsStoppedAndReaped) {
  TempDir dir;
  writeScript(dir.file("prog"), std::string("echo $$ > '") + dir.file("pid") + "'\n" + GetParam().body);
  ChildOptions options;
  options.deadline = kChildDeadline;
  options.killGrace = GetParam().killGrace;
  ChildResult r = runChild(dir.file("prog"), {}, options);
  EXPECT_TRUE(r.timedOut);
  pid_t pid = std::stoi(readFile(dir.file("pid")));
  // Reaped: the child is no longer ours to wait for, so it left no zombie.
  int status;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(readFile(dir.file("prog") + ".term") == "term\n", GetParam().expectTermNoticed);
}

INSTANTIATE_TEST_SUITE_P(
    Children, ChildDeadline,
    ::testing::Values(
        DeadlineCase{"ExitsOnTerm", "trap 'echo term > \"$0.term\"; exit 0' TERM\nwhile :; do sleep 0.05; done",
                     true, kChildDeadline},
        DeadlineCase{"IgnoresTerm", "trap '' TERM\nwhile :; do sleep 0.05; done", false, 300ms},
        DeadlineCase{"KeepsWriting", "trap '' TERM\nwhile :; do echo chatter; echo chatter >&2; done", false,
                     300ms}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChildProcess, ChildKilledBySignalIsReportedAsSignaled) {
  TempDir dir;
  writeScript(dir.file("prog"), "kill -KILL $$");
  ChildResult r = runChild(dir.file("prog"), {});
  EXPECT_FALSE(r.timedOut);
  EXPECT_TRUE(r.signaled);
  EXPECT_EQ(r.status, SIGKILL);
}

TEST(ChildProcess, ProgramThatCannotStartThrowsTheSystemError) {
  TempDir dir;
  testing::writeFile(dir.file("not-executable"), "#!/bin/sh\nexit 0\n");
  struct Case {
    std::string path;
    int error;
  } cases[] = {{dir.file("missing"), ENOENT}, {dir.file("not-executable"), EACCES}};
  for (const auto& c : cases) {
    try {
      runChild(c.path, {"x"});
      ADD_FAILURE() << c.path << " started";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), c.error) << c.path;
      EXPECT_NE(std::string(e.what()).find(c.path), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace messagesd
