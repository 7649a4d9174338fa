#include "setup/setup_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "app_handle.h"
#include "eventually.h"
#include "fake_shell.h"
#include "fake_tool.h"
#include "host/host.h"

namespace zelk {
namespace {

using testing::FakeShell;
using testing::FakeTool;
using testing::ScratchFolder;
using Args = std::vector<std::string>;

struct ArgsCase {
  Args args;
  bool live;
  std::variant<Args, std::string> expected;  // accepted list, or the error
};

TEST(SetupArgs, AllowListTable) {
  const ArgsCase cases[] = {
      {{}, true, Args{"--json"}},
      {{"--only", "tailscale"}, true, Args{"--only", "tailscale", "--json"}},
      {{"--apply", "--only", "tailscale"}, false, Args{"--only", "tailscale", "--json"}},
      {{"--apply"}, true, Args{"--apply", "--json"}},
      {{"--only"}, true, std::string("--only needs a step")},
      {{"--https-port"}, true, std::string("--https-port needs a number")},
      {{"--from", "Tailscale"}, true, std::string("bad step Tailscale")},
      {{"--from", std::string(40, 'a')}, true, "bad step " + std::string(40, 'a')},
      {{"--from", std::string(39, 'a')}, true, Args{"--from", std::string(39, 'a'), "--json"}},
      {{"--https-port", "443", "--wait-for-user", "30"}, true, Args{"--https-port", "443", "--wait-for-user", "30", "--json"}},
      {{"--https-port", "12345678"}, true, std::string("bad number 12345678")},
      {{"--https-port", "-1"}, true, std::string("bad number -1")},
      {{"--https-port", "\xd9\xa3"}, true, std::string("bad number \xd9\xa3")},  // an Arabic-Indic digit
      {{"--json"}, true, std::string("unsupported argument --json")},
      {{"--xai-key-stdin", "--no-device-probes"}, true, Args{"--xai-key-stdin", "--no-device-probes", "--json"}},
      {{"--only", "--apply"}, true, Args{"--only", "--apply", "--json"}},  // the next element is the value
      {{"--only", "--Apply"}, true, std::string("bad step --Apply")},
      {{"--xai-key-stdin", "--anthropic-key-stdin", "--gaps-enroll-secret-stdin", "--accept-android-licenses",
        "--no-device-probes"},
       false,
       Args{"--xai-key-stdin", "--anthropic-key-stdin", "--gaps-enroll-secret-stdin", "--accept-android-licenses",
            "--no-device-probes", "--json"}},
      {{"--wait-for-user"}, true, std::string("--wait-for-user needs a number")},
      {{"--only", "pair", "--from"}, true, std::string("--from needs a step")},
      {{"--wait-for-user", "1234567"}, true, Args{"--wait-for-user", "1234567", "--json"}},
      {{"--wait-for-user", ""}, true, std::string("bad number ")},
      {{"--only", ""}, true, std::string("bad step ")},
      {{"--only", "pair_1"}, true, std::string("bad step pair_1")},
      {{"--ONLY", "pair"}, true, std::string("unsupported argument --ONLY")},
      {{"--only=pair"}, true, std::string("unsupported argument --only=pair")},
      {{"--apply", "--xai-key-stdin "}, true, std::string("unsupported argument --xai-key-stdin ")},
      {{"--only", "pair", "tailscale"}, true, std::string("unsupported argument tailscale")},
  };
  for (const auto& c : cases) {
    auto got = checkSetupArgs(c.args, c.live);
    if (auto* error = std::get_if<std::string>(&c.expected)) {
      ASSERT_TRUE(std::holds_alternative<std::string>(got)) << *error;
      EXPECT_EQ(std::get<std::string>(got), *error);
    } else {
      ASSERT_TRUE(std::holds_alternative<SetupArgs>(got)) << std::get<std::string>(got);
      EXPECT_EQ(std::get<SetupArgs>(got).accepted, std::get<Args>(c.expected));
    }
  }
}

TEST(SetupArgs, StepsAreTheOnlyValuesNotTheFromValues) {
  auto got = std::get<SetupArgs>(checkSetupArgs({"--from", "host", "--only", "pair", "--only", "tailscale"}, true));
  EXPECT_EQ(got.steps, (Args{"pair", "tailscale"}));
}

class SetupRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RUN_ID = 0;
    replayPauseMs = 1;
  }
  void TearDown() override { replayPauseMs = 40; }

  Config liveConfig(const std::string& cv) {
    Config config;
    config.cvBin = cv;
    config.live = true;
    return config;
  }

  // Waits for the run's setup-exit event and for `logLines` setup-log events (standard error is
  // read on a thread of its own, so its lines may come after the exit), and answers every event
  // sent so far.
  std::vector<testing::SentEvent> eventsUntilExit(FakeShell& shell, uint32_t run, size_t logLines = 0) {
    auto count = [&](const std::vector<testing::SentEvent>& events, const char* name) {
      return std::count_if(events.begin(), events.end(),
                           [&](const auto& e) { return e.event == name && e.payload["run"] == run; });
    };
    std::vector<testing::SentEvent> events;
    bool ended = testing::eventually([&] {
      events = shell.events();
      return count(events, "setup-exit") == 1 && static_cast<size_t>(count(events, "setup-log")) >= logLines;
    });
    if (!ended) ADD_FAILURE() << "no setup-exit (with " << logLines << " log lines) for run " << run;
    return events;
  }

  ScratchFolder dir;
  FakeShell shell;
};

TEST_F(SetupRunTest, RunsTheToolAndRelaysItsLinesInOrder) {
  FakeTool cv(dir.path(), "cv",
              "echo '{\"step\":\"a\"}'; echo 'not json'; echo 'warn 1' >&2; printf '{\"step\":\"b\"}\\r\\n'; exit 7");
  App app(liveConfig(cv.path()), shell);
  CommandResult r = setupRun(app, {}, std::nullopt);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, 1);
  auto events = eventsUntilExit(shell, 1, 1);
  EXPECT_EQ(cv.args(), (Args{"setup", "--json"}));
  std::vector<std::string> dumps;
  for (const auto& e : events) dumps.push_back(e.event + " " + e.payload.dump());
  std::vector<std::string> outEvents;
  for (const auto& d : dumps)
    if (d.rfind("setup-log", 0) != 0) outEvents.push_back(d);
  EXPECT_EQ(outEvents, (std::vector<std::string>{"setup-event {\"run\":1,\"event\":{\"step\":\"a\"}}",
                                                 "setup-event {\"run\":1,\"event\":{\"step\":\"b\"}}",
                                                 "setup-exit {\"run\":1,\"code\":7}"}));
  EXPECT_NE(std::find(dumps.begin(), dumps.end(), "setup-log {\"run\":1,\"event\":\"warn 1\"}"), dumps.end());
}

TEST_F(SetupRunTest, KeysGoToStandardInputWithoutAFinalNewline) {
  FakeTool cv(dir.path(), "cv", "cat > \"$input\"");
  App app(liveConfig(cv.path()), shell);
  ASSERT_TRUE(setupRun(app, {"--xai-key-stdin"}, Args{"a", "b"}).ok);
  eventsUntilExit(shell, 1);
  EXPECT_EQ(cv.input(), "a\nb");
}

TEST_F(SetupRunTest, ToolRunsWithTheGuiPath) {
  FakeTool cv(dir.path(), "cv", "printf '%s' \"$PATH\" > \"$input\"");
  App app(liveConfig(cv.path()), shell);
  ASSERT_TRUE(setupRun(app, {}, std::nullopt).ok);
  eventsUntilExit(shell, 1);
  EXPECT_EQ(cv.input(), guiPath());
}

TEST_F(SetupRunTest, NoKeysGiveTheNullDevice) {
  FakeTool cv(dir.path(), "cv", "cat > \"$input\"; echo done >> \"$input\"");
  App app(liveConfig(cv.path()), shell);
  ASSERT_TRUE(setupRun(app, {}, std::nullopt).ok);
  eventsUntilExit(shell, 1);
  EXPECT_EQ(cv.input(), "done\n");
}

TEST_F(SetupRunTest, RejectedCallUsesUpARunNumber) {
  FakeTool cv(dir.path(), "cv", "exit 0");
  App app(liveConfig(cv.path()), shell);
  CommandResult rejected = setupRun(app, {"--json"}, std::nullopt);
  EXPECT_FALSE(rejected.ok);
  EXPECT_EQ(rejected.error, "unsupported argument --json");
  EXPECT_FALSE(cv.ran());
  CommandResult next = setupRun(app, {}, std::nullopt);
  EXPECT_EQ(next.value, 2);
  eventsUntilExit(shell, 2);
}

TEST_F(SetupRunTest, ToolKilledBySignalEndsWithMinusOne) {
  FakeTool cv(dir.path(), "cv", "kill -KILL $$");
  App app(liveConfig(cv.path()), shell);
  ASSERT_TRUE(setupRun(app, {}, std::nullopt).ok);
  auto events = eventsUntilExit(shell, 1);
  EXPECT_EQ(events.back().payload.dump(), "{\"run\":1,\"code\":-1}");
}

TEST_F(SetupRunTest, ToolThatCannotStartFailsWithTheReinstallSentenceAndNoEvent) {
  App app(liveConfig((dir.path() / "missing-cv").string()), shell);
  ::testing::internal::CaptureStderr();
  CommandResult r = setupRun(app, {}, std::nullopt);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, kToolDidNotStart);
  EXPECT_EQ(r.error.rfind("Zelk's setup tool didn't start. Reinstall Zelk from ", 0), 0u);
  EXPECT_EQ(err, "couldn't start " + (dir.path() / "missing-cv").string() + ": No such file or directory (os error 2)\n");
  EXPECT_TRUE(shell.events().empty());
}

// A line longer than the limit ends the reading of its stream as a read error does: nothing after
// it is relayed, and the run still ends with its exit. The tool, writing on into a closed pipe,
// gets no further than the line (it would print a JSON line once through with it).
struct OverLongCase {
  const char* stream;
  const char* body;
};

TEST_F(SetupRunTest, ALineLongerThanTheLimitEndsItsStreamAsAReadErrorDoes) {
  const std::string line = "head -c " + std::to_string(3 * kMaxSetupLine) + " /dev/zero | tr '\\0' a; echo";
  const OverLongCase cases[] = {
      {"standard output", "{ LINE; echo '{\"after\":1}'; }"},
      {"standard error", "{ LINE; echo after; } >&2; echo '{\"after\":1}'"},
  };
  uint32_t run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stream);
    std::string body = c.body;
    body.replace(body.find("LINE"), 4, line);
    FakeTool cv(dir.path(), "cv", body);
    App app(liveConfig(cv.path()), shell);
    CommandResult r = setupRun(app, {}, std::nullopt);
    ASSERT_TRUE(r.ok) << r.error;
    run = r.value.get<uint32_t>();
    std::vector<std::string> events;
    for (const auto& e : eventsUntilExit(shell, run))
      if (e.payload["run"] == run) events.push_back(e.event);
    EXPECT_EQ(events, std::vector<std::string>{"setup-exit"});
  }
}

// A line nested past the shared bound is passed over as one that does not parse, before anything
// parses it or writes it out again for the pages; the run goes on to its next event and its exit.
// The tool's output and a replay alike.
TEST_F(SetupRunTest, ALineNestedPastTheBoundIsPassedOverAndTheRunGoesOn) {
  for (size_t levels : {size_t{80000}, size_t{500000}}) {
    const auto stream = dir.write("deep.jsonl", std::string(levels, '[') + std::string(levels, ']') + "\n{\"after\":1}\n");
    for (bool replay : {false, true}) {
      SCOPED_TRACE(std::to_string(levels) + (replay ? " levels, replayed" : " levels, from the tool"));
      FakeTool cv(dir.path(), "cv", "cat '" + stream.string() + "'");
      Config config = liveConfig(cv.path());
      if (replay) config.fakeStream = stream.string();
      App app(config, shell);
      CommandResult r = setupRun(app, {}, std::nullopt);
      ASSERT_TRUE(r.ok) << r.error;
      const uint32_t run = r.value.get<uint32_t>();
      std::vector<std::string> dumps;
      for (const auto& e : eventsUntilExit(shell, run))
        if (e.payload["run"] == run) dumps.push_back(e.event + " " + e.payload.dump());
      const std::string number = std::to_string(run);
      EXPECT_EQ(dumps, (std::vector<std::string>{"setup-event {\"run\":" + number + ",\"event\":{\"after\":1}}",
                                                 "setup-exit {\"run\":" + number + ",\"code\":0}"}));
    }
  }
}

// Whether the process whose id `pidLine` holds is blocked writing to its standard output, a pipe:
// the kernel names the pipe's write as where it waits, or (where it names none) the process
// sleeps in a write to descriptor 1.
bool waitsOnItsPipe(std::string pidLine) {
  pidLine.erase(std::remove(pidLine.begin(), pidLine.end(), '\n'), pidLine.end());
  if (pidLine.empty()) return false;
  const std::string process = "/proc/" + pidLine;
  if (testing::readFile(process + "/wchan").find("pipe_write") != std::string::npos) return true;
  return testing::readFile(process + "/syscall").rfind("1 0x1 ", 0) == 0;
}

// A tool that writes faster than the pages take its events waits on its pipe: while the pages take
// nothing, no more than kUntakenSetupEvents of its events are sent; once they take them, every
// event arrives, in order.
TEST_F(SetupRunTest, AToolFasterThanThePagesWaitsOnItsPipe) {
  const int lines = 20000;  // far more than a pipe holds
  FakeTool cv(dir.path(), "cv",
              "echo $$ > \"$input\"; i=0; while [ $i -lt " + std::to_string(lines) + " ]; do echo \"{\\\"n\\\":$i,"
              "\\\"pad\\\":\\\"" + std::string(100, 'x') + "\\\"}\"; i=$((i+1)); done; : > \"$input.end\"");
  App app(liveConfig(cv.path()), shell);
  shell.holdTakes(true);
  ASSERT_TRUE(setupRun(app, {}, std::nullopt).ok);
  auto finished = [&] { return std::filesystem::exists(cv.path() + ".input.end"); };
  ASSERT_TRUE(testing::eventually([&] {
    return finished() || (shell.heldTakes() >= kUntakenSetupEvents && waitsOnItsPipe(cv.input()));
  }));
  EXPECT_FALSE(finished()) << "the tool wrote everything while the pages took nothing";
  EXPECT_EQ(shell.heldTakes(), kUntakenSetupEvents);
  EXPECT_EQ(shell.events().size(), kUntakenSetupEvents);

  shell.holdTakes(false);
  shell.releaseTakes();
  auto events = eventsUntilExit(shell, 1);
  EXPECT_LE(shell.mostHeldTakes(), kUntakenSetupEvents);
  ASSERT_EQ(events.size(), static_cast<size_t>(lines) + 1);
  for (int i = 0; i < lines; ++i) ASSERT_EQ(events[i].payload["event"]["n"], i);
  EXPECT_EQ(events.back().payload.dump(), "{\"run\":1,\"code\":0}");
  EXPECT_TRUE(finished());
}

TEST_F(SetupRunTest, ReplayKeepsOnlyTheAskedStepsAndEndsWithCodeZero) {
  dir.write("stream.jsonl",
                     "{\"step\":\"pair\",\"n\":1}\r\n"
                     "{\"step\":\"host\",\"n\":2}\n"
                     "garbage\n"
                     "{\"n\":3}\n"
                     "[1,2]\n"
                     "{\"step\":\"pair\",\"n\":4}");
  Config config = liveConfig((dir.path() / "never-run").string());
  config.fakeStream = (dir.path() / "stream.jsonl").string();
  App app(config, shell);
  CommandResult r = setupRun(app, {"--apply", "--only", "pair"}, Args{"ignored"});
  ASSERT_TRUE(r.ok) << r.error;
  auto events = eventsUntilExit(shell, 1);
  std::vector<std::string> dumps;
  for (const auto& e : events) dumps.push_back(e.event + " " + e.payload.dump());
  EXPECT_EQ(dumps, (std::vector<std::string>{"setup-event {\"run\":1,\"event\":{\"step\":\"pair\",\"n\":1}}",
                                             "setup-event {\"run\":1,\"event\":{\"n\":3}}",
                                             "setup-event {\"run\":1,\"event\":[1,2]}",
                                             "setup-event {\"run\":1,\"event\":{\"step\":\"pair\",\"n\":4}}",
                                             "setup-exit {\"run\":1,\"code\":0}"}));
}

// Outside the fixture: the replay keeps its own pause between events.
TEST(SetupReplay, EventsArePacedAtLeastFortyMillisecondsApart) {
  ScratchFolder dir;
  FakeShell shell;
  dir.write("stream.jsonl", "{\"n\":1}\n{\"n\":2}\n{\"n\":3}\n");
  Config config;
  config.fakeStream = (dir.path() / "stream.jsonl").string();
  App app(config, shell);
  auto start = std::chrono::steady_clock::now();
  CommandResult r = setupRun(app, {}, std::nullopt);
  ASSERT_TRUE(r.ok) << r.error;
  const uint32_t run = r.value.get<uint32_t>();
  ASSERT_TRUE(testing::eventually([&] {
    auto events = shell.events();
    return std::any_of(events.begin(), events.end(),
                       [&](const auto& e) { return e.event == "setup-exit" && e.payload["run"] == run; });
  }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(120));
  EXPECT_EQ(shell.events().size(), 4u);
}

TEST_F(SetupRunTest, ReplayOfAMissingRecordingOnlyEnds) {
  Config config = liveConfig("/never");
  config.fakeStream = (dir.path() / "missing.jsonl").string();
  App app(config, shell);
  ASSERT_TRUE(setupRun(app, {}, std::nullopt).ok);
  auto events = eventsUntilExit(shell, 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload.dump(), "{\"run\":1,\"code\":0}");
}

}  // namespace
}  // namespace zelk
