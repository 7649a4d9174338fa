#include "host/host.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <regex>

#include "scoped_env.h"
#include "support/loopback_server.h"
#include "support/recording_program.h"

namespace zelk {
namespace {

using std::chrono::milliseconds;
using testing::LoopbackServer;
using testing::RecordingProgram;
using testing::ScratchFolder;
using testing::ScopedEnv;

constexpr const char* kRestartFailed = "Couldn't restart Zelk. Quit Zelk from the menu bar and open it again.";

struct ProbeCase {
  const char* name;
  std::optional<std::string> answer;
  DaemonStatus expected;
};

const ProbeCase kProbeCases[] = {
    {"AnyHttpStatusCountsAsRunning", "HTTP/1.1 503 Service Unavailable\r\n\r\n", {true, "Zelk is running"}},
    {"FiveBytesAreEnough", "HTTP/", {true, "Zelk is running"}},
    {"FourBytesAreNot", "HTTP", {false, "Zelk isn't answering. Choose Restart Zelk from the menu bar."}},
    {"OtherAnswerIsNotAnswering", "OK", {false, "Zelk isn't answering. Choose Restart Zelk from the menu bar."}},
    {"LowerCaseIsNotAnswering", "http/1.1 200 OK\r\n", {false, "Zelk isn't answering. Choose Restart Zelk from the menu bar."}},
    {"SilenceIsNotAnswering", std::nullopt, {false, "Zelk isn't answering. Choose Restart Zelk from the menu bar."}},
};

class Probe : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(Probe, ReadsOneAnswer) {
  LoopbackServer server(GetParam().answer);
  EXPECT_EQ(probeDaemon(server.port(), milliseconds(200)), GetParam().expected);
  EXPECT_EQ(server.received(), "GET /health HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
}

INSTANTIATE_TEST_SUITE_P(Table, Probe, ::testing::ValuesIn(kProbeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ProbeDaemon, NothingListeningIsNotRunning) {
  EXPECT_EQ(probeDaemon(LoopbackServer::closedPort()),
            (DaemonStatus{false, "Zelk isn't running. Choose Restart Zelk from the menu bar."}));
}

TEST(DaemonStatusJson, KeysInDeclarationOrder) {
  EXPECT_EQ(nlohmann::ordered_json(DaemonStatus{true, "Zelk is running"}).dump(),
            R"({"running":true,"detail":"Zelk is running"})");
}

Config liveConfig(const std::filesystem::path& stateDir = "/state") {
  Config config;
  config.live = true;
  config.stateDir = stateDir;
  return config;
}

TEST(RestartZelk, PreviewRunsNothing) {
  ScratchFolder dir;
  RecordingProgram systemctl(dir.path(), "systemctl");
  Config config = liveConfig();
  config.live = false;
  config.previewReason = "ZELK_PREVIEW=1";
  HostOutcome outcome = restartZelk(config, ServiceControl(systemctl.path()));
  EXPECT_TRUE(outcome.ok);
  EXPECT_EQ(outcome.text, "Preview: Zelk wasn't restarted.");
  EXPECT_TRUE(systemctl.calls().empty());
}

TEST(RestartZelk, RestartsTheHostUnitOfTheUser) {
  ScratchFolder dir;
  RecordingProgram systemctl(dir.path(), "systemctl");
  ::testing::internal::CaptureStderr();
  HostOutcome outcome = restartZelk(liveConfig(), ServiceControl(systemctl.path()));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(outcome.ok);
  EXPECT_EQ(outcome.text, "Zelk restarted.");
  EXPECT_EQ(systemctl.calls(),
            (std::vector<std::vector<std::string>>{{"--user", "restart", "com.corvane.host.service"}}));
}

TEST(RestartZelk, FailedRestartLogsTheStatusAndGivesOneSentence) {
  ScratchFolder dir;
  RecordingProgram systemctl(dir.path(), "systemctl", 113);
  ::testing::internal::CaptureStderr();
  HostOutcome outcome = restartZelk(liveConfig(), ServiceControl(systemctl.path()));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "launchctl kickstart exited 113\n");
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.text, kRestartFailed);
}

TEST(RestartZelk, MissingProgramLogsTheSystemText) {
  ScratchFolder dir;
  ::testing::internal::CaptureStderr();
  HostOutcome outcome = restartZelk(liveConfig(), ServiceControl((dir.path() / "absent").string()));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "launchctl kickstart: No such file or directory (os error 2)\n");
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.text, kRestartFailed);
}

const char* const kRefusedUrls[] = {
    "http://example.com/",
    "HTTPS://example.com/",
    "file:///etc/passwd",
    "",
    " https://example.com/",
    "https:/example.com/",
    "macappstore:/x",
    "x-apple.systempreferences",
    "javascript:alert(1)",
};

TEST(OpenUrl, RefusesEveryOtherBeginning) {
  ScratchFolder dir;
  RecordingProgram opener(dir.path(), "xdg-open");
  Opener fake(opener.path(), "/nonexistent/gdbus");
  for (const char* url : kRefusedUrls)
    EXPECT_EQ(openUrl(url, fake), std::optional<std::string>("Zelk can't open that link.")) << url;
  EXPECT_TRUE(opener.calls().empty());
}

TEST(OpenUrl, HandsAcceptedLinksToTheOpener) {
  const std::vector<std::string> accepted = {"https://example.com/a?b=c d", "macappstore://apps.example/x",
                                             "x-apple.systempreferences:anything at all"};
  ScratchFolder dir;
  RecordingProgram opener(dir.path(), "xdg-open");
  Opener fake(opener.path(), "/nonexistent/gdbus");
  for (const auto& url : accepted) {
    EXPECT_EQ(openUrl(url, fake), std::nullopt);
    // One run at a time, so that the record keeps the order.
    opener.waitForCalls(&url - accepted.data() + 1);
  }
  auto calls = opener.calls();
  ASSERT_EQ(calls.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(calls[i], std::vector<std::string>{accepted[i]});
}

TEST(OpenUrl, OpenerThatCannotStartGivesTheSystemText) {
  EXPECT_EQ(openUrl("https://example.com/", Opener("/nonexistent/xdg-open", "/nonexistent/gdbus")),
            std::optional<std::string>("No such file or directory (os error 2)"));
}

TEST(OpenLogs, OpensTheLogFolderOfTheDataFolder) {
  ScratchFolder dir;
  RecordingProgram opener(dir.path(), "xdg-open");
  EXPECT_EQ(openLogs(liveConfig("/srv/corvane state"), Opener(opener.path(), "/nonexistent/gdbus")), std::nullopt);
  EXPECT_EQ(opener.waitForCalls(1), (std::vector<std::vector<std::string>>{{"/srv/corvane state/logs"}}));
  EXPECT_EQ(openLogs(liveConfig(), Opener("/nonexistent/xdg-open", "/x")),
            std::optional<std::string>("No such file or directory (os error 2)"));
}

TEST(UninstallPlan, FiveTextsEndingWithTheDataFolder) {
  auto plan = uninstallPlan(liveConfig("/home/u/Library/Application Support/Corvane"));
  ASSERT_EQ(plan.size(), 5u);
  EXPECT_EQ(plan[0], "Stop Zelk's background services");
  EXPECT_EQ(plan[1], "Remove Zelk's address from your Tailscale network. Your other Tailscale settings stay.");
  EXPECT_EQ(plan[2], "Delete Zelk's saved keys and the phone's PIN from your Keychain");
  EXPECT_EQ(plan[3],
            "Offer to export your workspace, then delete the phone, the Android files Zelk downloaded, and Zelk's data");
  EXPECT_EQ(plan[4], "Data folder: /home/u/Library/Application Support/Corvane");
}

TEST(GuiPath, FixedFoldersFirstThenTheInheritedPath) {
  ScopedEnv home("HOME", "/home/u");
  ScopedEnv path("PATH", "/custom/bin:/usr/bin");
  EXPECT_EQ(guiPath(), "/home/u/.local/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin:/custom/bin:/usr/bin");
}

TEST(HostPaths, WithoutHomeBecomeRelative) {
  ScopedEnv home("HOME", nullptr);
  EXPECT_EQ(guiPath().rfind("/.local/bin:", 0), 0u);
  EXPECT_EQ(launchAgent("com.corvane.host"), std::filesystem::path("Library/LaunchAgents/com.corvane.host.plist"));
}

TEST(HostPaths, LaunchAgentUnderHome) {
  ScopedEnv home("HOME", "/home/u");
  EXPECT_EQ(launchAgent("com.corvane.host"), std::filesystem::path("/home/u/Library/LaunchAgents/com.corvane.host.plist"));
}

TEST(SystemTools, TimeAndUserIdAsTheToolsPrintThem) {
  EXPECT_TRUE(std::regex_match(nowIso(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << nowIso();
  EXPECT_EQ(uid(), std::to_string(::getuid()));
}

}  // namespace
}  // namespace zelk
