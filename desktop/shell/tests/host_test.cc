#include "host/host.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <regex>

#include "scoped_env.h"
#include "support/eventually.h"
#include "support/held_program.h"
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
  // An answer ends the wait as soon as it comes, however late; only silence waits it out.
  const milliseconds wait = GetParam().answer ? milliseconds(testing::kPatience) : milliseconds(200);
  EXPECT_EQ(probeDaemon(server.port(), wait), GetParam().expected);
  // A silent server may still be reading when the probe gives up.
  const std::string request = "GET /health HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  EXPECT_TRUE(testing::eventually([&] { return server.received() == request; })) << server.received();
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

TEST(RestartZelk, AManagerThatNeverAnswersIsGivenUpAtTheLimitAsAFailedRestart) {
  ScratchFolder dir;
  testing::HeldProgram systemctl(dir, "systemctl", 0);
  ::testing::internal::CaptureStderr();
  HostOutcome outcome = restartZelk(liveConfig(), ServiceControl(systemctl.path(), milliseconds(100)));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "launchctl kickstart didn't answer within 100 ms; it was ended\n");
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

TEST(OpenUrl, HandsWebLinksToTheOpener) {
  const std::vector<std::string> accepted = {"https://example.com/a?b=c d", "https://example.com/x-apple.systempreferences:"};
  ScratchFolder dir;
  RecordingProgram opener(dir.path(), "xdg-open");
  Opener fake(opener.path(), "/nonexistent/gdbus", std::chrono::minutes(1));
  for (const auto& url : accepted) EXPECT_EQ(openUrl(url, fake), std::nullopt);
  EXPECT_EQ(opener.calls(), (std::vector<std::vector<std::string>>{{accepted[0]}, {accepted[1]}}));
}

// A link into macOS opens what stands in for it here, with the programs that are installed; where
// nothing does, the answer says why and nothing runs.
TEST(OpenUrl, LinksIntoMacOSOpenTheirLinuxStandIns) {
  const std::string storage = "x-apple.systempreferences:com.apple.settings.Storage";
  const std::string vpn = "x-apple.systempreferences:com.apple.NetworkExtensionSettingsUI.NESettingsUIExtension";
  const struct {
    const char* name;
    std::string url;
    std::vector<std::string> installed;
    std::optional<std::string> error;
    std::vector<std::string> ran;  // the program that ran and its arguments
  } cases[] = {
      {"storage with a disk-usage tool", storage, {"baobab"}, std::nullopt, {"baobab"}},
      {"storage without one opens the home folder", storage, {}, std::nullopt, {"xdg-open", "/home/u"}},
      {"VPN in GNOME's settings", vpn, {"nm-connection-editor", "gnome-control-center"}, std::nullopt,
       {"gnome-control-center", "network"}},
      {"network in KDE's settings", "x-apple.systempreferences:com.apple.preference.network",
       {"systemsettings"}, std::nullopt, {"systemsettings", "kcm_networkmanagement"}},
      {"network without a settings program", vpn, {"baobab"}, kNoNetworkSettings, {}},
      {"Full Disk Access", "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles",
       {"gnome-control-center", "baobab"}, kNoSuchSetting, {}},
      {"the App Store", "macappstore://apps.apple.com/app/id1475387142", {"gnome-software"}, kNoAppStore, {}},
  };
  ScopedEnv home("HOME", "/home/u");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder dir;
    ScratchFolder bin;
    RecordingProgram opener(dir.path(), "xdg-open");
    std::vector<std::unique_ptr<RecordingProgram>> programs;
    for (const auto& name : c.installed) programs.push_back(std::make_unique<RecordingProgram>(bin.path(), name));
    Opener fake(opener.path(), "/nonexistent/gdbus", std::chrono::minutes(1));
    EXPECT_EQ(openUrl(c.url, fake, programsIn("/nonexistent:" + bin.path().string())), c.error);
    std::vector<std::string> ran;
    for (const auto& call : opener.calls()) {
      ran.push_back("xdg-open");
      ran.insert(ran.end(), call.begin(), call.end());
    }
    for (size_t i = 0; i < programs.size(); ++i) {
      for (const auto& call : programs[i]->calls()) {
        ran.push_back(c.installed[i]);
        ran.insert(ran.end(), call.begin(), call.end());
      }
    }
    EXPECT_EQ(ran, c.ran);
  }
}

TEST(OpenUrl, AStandInThatFailsAtOnceSaysSo) {
  ScratchFolder bin;
  RecordingProgram settings(bin.path(), "gnome-control-center", 1);
  Opener fake("/nonexistent/xdg-open", "/nonexistent/gdbus", std::chrono::minutes(1));
  EXPECT_EQ(openUrl("x-apple.systempreferences:com.apple.preference.network", fake, programsIn(bin.path().string())),
            std::optional<std::string>("Couldn't open the network settings: gnome-control-center ended with status 1."));
}

TEST(OpenUrl, OpenerThatCannotStartGivesTheSystemText) {
  EXPECT_EQ(openUrl("https://example.com/", Opener("/nonexistent/xdg-open", "/nonexistent/gdbus")),
            std::optional<std::string>("No such file or directory (os error 2)"));
}

TEST(OpenLogs, MakesTheLogFolderAndOpensIt) {
  ScratchFolder dir;
  // The opener notes whether the folder it was given exists as it runs.
  const auto opener = dir.script("xdg-open", "if [ -d \"$1\" ]; then echo \"folder $1\"; else echo \"missing $1\"; fi >> '" +
                                                 (dir / "opened").string() + "'\n");
  const auto state = dir / "corvane state";
  EXPECT_FALSE(std::filesystem::exists(state));
  EXPECT_EQ(openLogs(liveConfig(state.string()), Opener(opener, "/nonexistent/gdbus", std::chrono::minutes(1))),
            std::nullopt);
  EXPECT_EQ(testing::readFile(dir / "opened"), "folder " + (state / "logs").string() + "\n");
  // A folder that is there already is opened as it is.
  EXPECT_EQ(openLogs(liveConfig(state.string()), Opener(opener, "/nonexistent/gdbus", std::chrono::minutes(1))),
            std::nullopt);
  EXPECT_EQ(testing::readFile(dir / "opened"), "folder " + (state / "logs").string() + "\nfolder " +
                                                   (state / "logs").string() + "\n");
  EXPECT_EQ(openLogs(liveConfig(state.string()), Opener("/nonexistent/xdg-open", "/x")),
            std::optional<std::string>("No such file or directory (os error 2)"));
}

TEST(OpenLogs, AFolderThatCannotBeMadeIsNotOpened) {
  ScratchFolder dir;
  RecordingProgram opener(dir.path(), "xdg-open");
  const auto state = dir.write("state", "a file where the data folder should be");
  EXPECT_EQ(openLogs(liveConfig(state.string()), Opener(opener.path(), "/nonexistent/gdbus")),
            std::optional<std::string>("Couldn't make the log folder " + (state / "logs").string() +
                                       ": Not a directory (os error 20)"));
  EXPECT_TRUE(opener.calls().empty());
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
