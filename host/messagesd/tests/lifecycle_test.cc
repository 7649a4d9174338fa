// The process-exit watches in-process, and the re-spawn and supervisor through a probe program
// that calls disclaim::ensure() exactly as zelk-messages does. The supervisor path runs for real
// with a preloaded shim that provides the disclaim call.
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lifecycle/parent_watch.h"
#include "tests/support/fixture_db.h"
#include "tests/support/patience.h"
#include "tests/support/processes.h"
#include "tests/support/running_program.h"

namespace messagesd {
namespace {

using testing::RunningProgram;
using testing::EnvChanges;
using testing::runProgram;
using namespace std::chrono_literals;

const char* const kWarning =
    "zelk-messages: can't disclaim responsibility; privacy checks go to the parent process\n";

EnvChanges withShim(EnvChanges env = {}) {
  env["LD_PRELOAD"] = ZELK_DISCLAIM_SHIM;
  // The shim is preloaded ahead of a sanitizer runtime in sanitizer builds.
  env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
  env.emplace("ZELK_MESSAGES_DISCLAIMED", std::nullopt);
  env.emplace("ZELK_MESSAGES_SUPERVISOR", std::nullopt);
  return env;
}

EnvChanges withoutShim() {
  return {{"LD_PRELOAD", std::nullopt},
          {"ZELK_MESSAGES_DISCLAIMED", std::nullopt},
          {"ZELK_MESSAGES_SUPERVISOR", std::nullopt}};
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits for a thread of this process to carry `name`.
bool threadNamed(const std::string& name) {
  return testing::waitUntil([&] { return !testing::threadsNamed(name).empty(); });
}

// Waits for a counter to reach `n` (the watch runs on its own thread).
bool reaches(const std::atomic<int>& counter, int n) {
  return testing::waitUntil([&] { return counter.load() >= n; });
}

TEST(WatchExit, RunsTheActionOnceOnAParentWatchThreadWhenTheProcessExits) {
  RunningProgram sleeper({"/bin/sleep", "60"});
  std::atomic<int> runs{0};
  watchExit(sleeper.pid(), [&] { ++runs; });
  EXPECT_EQ(runs.load(), 0);
  EXPECT_TRUE(threadNamed("parent-watch"));
  kill(sleeper.pid(), SIGTERM);
  ASSERT_TRUE(reaches(runs, 1));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(runs.load(), 1);
}

TEST(WatchExit, RunsTheActionAtOnceOnTheCallingThreadForAProcessThatIsGone) {
  int runs = 0;
  std::thread::id ranOn;
  watchExit(INT_MAX, [&] {
    ++runs;
    ranOn = std::this_thread::get_id();
  });
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(WatchExit, IgnoresIdsBelowTwo) {
  int runs = 0;
  for (pid_t pid : {1, 0, -1, -42}) watchExit(pid, [&] { ++runs; });
  EXPECT_EQ(runs, 0);
}

TEST(WatchExit, AnActionThatThrowsDoesNotEscape) {
  EXPECT_NO_THROW(watchExit(INT_MAX, [] { throw std::runtime_error("boom"); }));
}

TEST(Disclaim, WithoutTheDisclaimCallWarnsAndRunsInTheSameProcess) {
  RunningProgram probe({ZELK_LIFECYCLE_PROBE, "env"}, withoutShim());
  ASSERT_EQ(probe.wait(), 0);
  auto out = lines(probe.stdoutText());
  ASSERT_EQ(out.size(), 2u) << probe.stdoutText();
  EXPECT_EQ(out[0], "pid " + std::to_string(probe.pid()));
  EXPECT_EQ(out[1], "ppid " + std::to_string(getpid()));
  EXPECT_EQ(probe.stderrText(), kWarning);
}

TEST(Disclaim, TheMarkedCopySpawnsNothingAndWarnsNothing) {
  testing::TempDir dir;
  auto env = withShim({{"ZELK_TEST_DISCLAIM_LOG", dir.file("calls")}});
  env["ZELK_MESSAGES_DISCLAIMED"] = "1";
  RunningProgram probe({ZELK_LIFECYCLE_PROBE, "env"}, env);
  ASSERT_EQ(probe.wait(), 0);
  auto out = lines(probe.stdoutText());
  ASSERT_GE(out.size(), 1u);
  EXPECT_EQ(out[0], "pid " + std::to_string(probe.pid()));
  EXPECT_EQ(probe.stderrText(), "");
  EXPECT_FALSE(std::filesystem::exists(dir.file("calls")));
}

TEST(Disclaim, AnyOtherMarkerValueReSpawnsACopyThatCarriesBothMarkersOnce) {
  for (std::optional<std::string> marker : std::vector<std::optional<std::string>>{
           std::nullopt, "", "01", "yes", "1 "}) {
    SCOPED_TRACE(marker ? "\"" + *marker + "\"" : "unset");
    testing::TempDir dir;
    auto env = withShim({{"ZELK_TEST_DISCLAIM_LOG", dir.file("calls")}});
    env["ZELK_MESSAGES_DISCLAIMED"] = marker;
    env["ZELK_MESSAGES_SUPERVISOR"] = "12345";  // a stale value from further up is replaced
    RunningProgram probe({ZELK_LIFECYCLE_PROBE, "env"}, env);
    ASSERT_EQ(probe.wait(), 0);
    auto out = lines(probe.stdoutText());
    ASSERT_EQ(out.size(), 4u) << probe.stdoutText();
    EXPECT_NE(out[0], "pid " + std::to_string(probe.pid()));
    EXPECT_EQ(out[1], "ppid " + std::to_string(probe.pid()));
    std::vector<std::string> markers{out[2], out[3]};
    std::sort(markers.begin(), markers.end());
    EXPECT_EQ(markers[0], "ZELK_MESSAGES_DISCLAIMED=1");
    EXPECT_EQ(markers[1], "ZELK_MESSAGES_SUPERVISOR=" + std::to_string(probe.pid()));
    EXPECT_EQ(readFile(dir.file("calls")), "disclaim 1\n");
    EXPECT_EQ(probe.stderrText(), "");
  }
}

TEST(Disclaim, TheSupervisorExitsWithTheCopysExitCode) {
  for (int code : {0, 1, 3, 5}) {
    SCOPED_TRACE(code);
    auto result = runProgram({ZELK_LIFECYCLE_PROBE, "exit", std::to_string(code)}, withShim());
    EXPECT_EQ(result.code, code);
    EXPECT_EQ(result.err, "");
  }
}

struct ReadyCopy {
  pid_t pid = 0;
  pid_t parent = 0;
};

ReadyCopy awaitReady(RunningProgram& probe) {
  auto line = probe.readLine();
  ReadyCopy copy;
  if (!line) return copy;
  std::istringstream in(*line);
  std::string word;
  in >> word >> copy.pid >> copy.parent;
  return copy;
}

TEST(Disclaim, TheSupervisorForwardsSignalsAndExitsWith128PlusTheSignal) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    RunningProgram probe({ZELK_LIFECYCLE_PROBE, "wait"}, withShim());
    ReadyCopy copy = awaitReady(probe);
    ASSERT_GT(copy.pid, 0);
    ASSERT_NE(copy.pid, probe.pid());
    ASSERT_EQ(copy.parent, probe.pid());
    kill(probe.pid(), sig);
    EXPECT_EQ(probe.wait(), 128 + sig);
    EXPECT_EQ(kill(copy.pid, 0), -1) << "the copy outlived its supervisor";
  }
}

TEST(Disclaim, ASignalDuringStartUpNeverLeavesACopyBehind) {
  // Whether the signal lands before, during or after the spawn, the supervisor ends with it and
  // no copy survives. Orphans would come to a subreaper: the rounds run in a child process whose
  // only children are the probes (the test process keeps decoder processes of its own).
  const std::string copiesLeft = testing::runInChild([]() -> std::string {
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return "no subreaper";
    int left = 0;
    for (int round = 0; round < 20; ++round) {
      RunningProgram probe({ZELK_LIFECYCLE_PROBE, "wait"}, withShim());
      if (round % 2) std::this_thread::sleep_for(std::chrono::microseconds(200 * round));
      kill(probe.pid(), SIGTERM);
      if (probe.wait() != 128 + SIGTERM) return "the supervisor did not end with the signal";
      int status = 0;
      pid_t copy = waitpid(-1, &status, WNOHANG);
      if (copy != -1) ++left;
      if (copy > 0) kill(copy, SIGKILL);
    }
    return std::to_string(left);
  });
  EXPECT_EQ(copiesLeft, "0");
}

TEST(Disclaim, ACopyKilledOutrightGivesTheSupervisor137) {
  RunningProgram probe({ZELK_LIFECYCLE_PROBE, "wait"}, withShim());
  ReadyCopy copy = awaitReady(probe);
  ASSERT_GT(copy.pid, 0);
  kill(copy.pid, SIGKILL);
  EXPECT_EQ(probe.wait(), 137);
}

TEST(Disclaim, TheCopyNoticesItsSupervisorsEnd) {
  RunningProgram probe({ZELK_LIFECYCLE_PROBE, "watch-parent"}, withShim());
  auto ready = probe.readLine();
  ASSERT_TRUE(ready && ready->starts_with("ready")) << ready.value_or("(none)");
  kill(probe.pid(), SIGKILL);
  EXPECT_EQ(probe.wait(), 137);
  EXPECT_EQ(probe.readLine(), "parent gone");
}

TEST(ParentWatch, AParentGoneBeforeTheWatchIsSetUpStillCounts) {
  // The probe is handed to this test (subreaper) when its starter exits; it must not take the
  // test for its parent.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  RunningProgram starter({"/bin/sh", "-c", "\"$0\" watch-parent-late & read line; exit 0",
                          ZELK_LIFECYCLE_PROBE},
                         withoutShim());
  ASSERT_EQ(starter.readLine(), "started");
  starter.closeStdin();
  EXPECT_EQ(starter.wait(), 0);
  EXPECT_EQ(starter.readLine(), "parent gone");
  int status = 0;
  pid_t probe = -1;
  testing::waitUntil([&] { return (probe = waitpid(-1, &status, WNOHANG)) != 0; });
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  ASSERT_GT(probe, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Disclaim, TheStartersEndMakesTheSupervisorEndTheCopy) {
  // The supervisor is orphaned when the starter exits; as subreaper this test collects it.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  RunningProgram starter({"/bin/sh", "-c", "\"$0\" wait & read line; exit 0", ZELK_LIFECYCLE_PROBE}, withShim());
  ReadyCopy copy = awaitReady(starter);
  ASSERT_GT(copy.parent, 0);
  starter.closeStdin();
  EXPECT_EQ(starter.wait(), 0);
  int status = 0;
  pid_t got = -1;
  testing::waitUntil([&] { return (got = waitpid(copy.parent, &status, WNOHANG)) != 0; });
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  ASSERT_EQ(got, copy.parent);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
}

// A user id that no process on this machine runs as now (a process of the user would take the
// one process slot the test leaves it); 0 when none is free in the range tried.
uid_t unusedUid() {
  std::vector<uid_t> taken;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(entry.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("Uid:", 0) != 0) continue;
      std::istringstream ids(line.substr(4));
      for (uid_t id; ids >> id;) taken.push_back(id);
    }
  }
  for (uid_t uid = 61000; uid < 65000; ++uid) {
    if (std::find(taken.begin(), taken.end(), uid) == taken.end()) return uid;
  }
  return 0;
}

TEST(Disclaim, AFailedSpawnWarnsWithTheErrorNumberAndRunsInTheSameProcess) {
  // With no process left to the user, the spawn fails with EAGAIN. The user is one that runs
  // nothing else now: any process of its own would leave the probe no slot to start in at all.
  // (A leak checker would need a process slot of its own at exit.)
  const uid_t uid = unusedUid();
  ASSERT_NE(uid, 0u) << "no free user id";
  auto env = withShim();
  env["ASAN_OPTIONS"] = "verify_asan_link_order=0:detect_leaks=0";
  auto result = runProgram({"/usr/bin/prlimit", "--nproc=0", "/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                            "--regid=nogroup", "--clear-groups", ZELK_LIFECYCLE_PROBE, "exit", "7"},
                           env);
  EXPECT_EQ(result.code, 7);
  EXPECT_EQ(result.err, "zelk-messages: re-spawn failed (" + std::to_string(EAGAIN) +
                            "); running without disclaiming\n");
}

}  // namespace
}  // namespace messagesd
