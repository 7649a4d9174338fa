#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <map>

#include "app_handle.h"
#include "app_values.h"
#include "commands/table.h"
#include "host/host.h"
#include "scoped_env.h"
#include "support/fake_shell.h"
#include "support/loopback_server.h"
#include "support/recording_program.h"

namespace zelk {
namespace {

using nlohmann::json;
using testing::FakeShell;
using testing::LoopbackServer;
using testing::RecordingProgram;
using testing::ScratchFolder;
using testing::ScopedEnv;

// A real app over a recording shell, and the whole command table.
struct Harness {
  FakeShell shell;
  App app;
  CommandTable table = makeCommandTable();

  explicit Harness(Config config = {}) : app(std::move(config), shell) {}

  CommandResult call(const std::string& name, const json& args = json::object(), const std::string& window = "main") {
    const Command* command = table.find(name);
    if (!command) return CommandResult::failure("no command " + name);
    return CommandTable::invoke(*command, CommandCall{app, window, name, args});
  }
};

// An installed copy: <tmp>/Zelk.app with a payload folder, a home without a launch agent.
Config installedConfig(const ScratchFolder& dir, std::map<std::string, std::string> env) {
  dir.write("Zelk.app/Contents/Resources/app/bundle.json", "{}");
  env["HOME"] = (dir.path() / "home").string();
  return buildConfig(
      [env](const std::string& name) -> std::optional<std::string> {
        auto it = env.find(name);
        return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
      },
      dir.path() / "Zelk.app/Contents/MacOS/zelk-desktop");
}

struct AppInfoCase {
  const char* name;
  std::map<std::string, std::string> env;
  const char* text;
};

const AppInfoCase kAppInfoCases[] = {
    {"InstalledLive", {}, R"({"mode":"apply","fake":false,"version":"0.1.34","bundled":true,"previewReason":null})"},
    {"ForcedPreview", {{"ZELK_PREVIEW", "1"}},
     R"({"mode":"dry-run","fake":false,"version":"0.1.34","bundled":true,"previewReason":"ZELK_PREVIEW=1"})"},
    {"EmptyFakeStreamIsFake", {{"ZELK_FAKE_STREAM", ""}},
     R"({"mode":"apply","fake":true,"version":"0.1.34","bundled":true,"previewReason":null})"},
};

class AppInfo : public ::testing::TestWithParam<AppInfoCase> {};

TEST_P(AppInfo, ByteForByte) {
  ScratchFolder dir;
  Config config = installedConfig(dir, GetParam().env);
  EXPECT_EQ(app::appInfo(config).dump(), GetParam().text);
  Harness h(config);
  CommandResult r = h.call("app_info");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value.dump(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Table, AppInfo, ::testing::ValuesIn(kAppInfoCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AppValues, UpdateKeyIsASettingWithADefault) {
  auto none = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  app::UpdatePluginValues defaults = app::updatePluginValues(none);
  EXPECT_EQ(defaults.publicKey.size(), 152u);
  EXPECT_TRUE(defaults.requireSignedVersion);
  auto empty = [](const std::string&) -> std::optional<std::string> { return ""; };
  EXPECT_EQ(app::updatePluginValues(empty).publicKey, defaults.publicKey);
  auto chosen = [](const std::string& name) -> std::optional<std::string> {
    return name == "ZELK_UPDATE_PUBLIC_KEY" ? std::optional<std::string>("b3RoZXI=") : std::nullopt;
  };
  EXPECT_EQ(app::updatePluginValues(chosen).publicKey, "b3RoZXI=");
}

struct ReportCase {
  const char* name;
  const char* flag;  // ZELK_UI_REPORT, null when unset
  const char* text;
  const char* written;
};

const ReportCase kReportCases[] = {
    {"UnsetWritesNothing", nullptr, "Hello", ""},
    {"TrueWritesNothing", "true", "Hello", ""},
    {"OneWithSpaceWritesNothing", "1 ", "Hello", ""},
    {"WordsJoinedBySingleSpaces", "1", "  Hello   there\n\tworld  ", "UI[welcome] Hello there world\n"},
    {"UnicodeSpacesCollapse", "1", "a\xC2\xA0\xC2\xA0" "b\xE2\x80\xA8" "c", "UI[welcome] a b c\n"},
    {"NoWords", "1", " \n ", "UI[welcome] \n"},
};

class UiReport : public ::testing::TestWithParam<ReportCase> {};

TEST_P(UiReport, WritesOneLineOnlyWhenAsked) {
  ScopedEnv flag("ZELK_UI_REPORT", GetParam().flag);
  Harness h;
  ::testing::internal::CaptureStderr();
  CommandResult r = h.call("ui_report", {{"screen", "welcome"}, {"text", GetParam().text}});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), GetParam().written);
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.value.is_null());
}

INSTANTIATE_TEST_SUITE_P(Table, UiReport, ::testing::ValuesIn(kReportCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UiReport, FlagIsReadAtEachCall) {
  Harness h;
  ::testing::internal::CaptureStderr();
  {
    ScopedEnv flag("ZELK_UI_REPORT", "1");
    h.call("ui_report", {{"screen", "a"}, {"text", "one"}});
  }
  h.call("ui_report", {{"screen", "b"}, {"text", "two"}});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "UI[a] one\n");
}

TEST(CommandArguments, WrongTypeFailsBeforeTheBodyRuns) {
  ScopedEnv flag("ZELK_UI_REPORT", "1");
  ScratchFolder dir;
  RecordingProgram opener(dir.path(), "xdg-open");
  Opener::setDefaultPrograms(opener.path(), "/nonexistent/gdbus");
  Harness h;
  ::testing::internal::CaptureStderr();
  CommandResult report = h.call("ui_report", {{"screen", "welcome"}, {"text", 5}});
  CommandResult missing = h.call("ui_report", {{"text", "hello"}});
  CommandResult link = h.call("open_url", {{"url", json::array({"https://example.com/"})}});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  Opener::setDefaultPrograms(Opener::kSystemOpener, Opener::kSystemBus);

  EXPECT_FALSE(report.ok);
  EXPECT_EQ(report.error, "invalid args `text` for command `ui_report`: invalid type: number, expected a string");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.error,
            "invalid args `screen` for command `ui_report`: command ui_report missing required key screen");
  EXPECT_FALSE(link.ok);
  EXPECT_EQ(link.error, "invalid args `url` for command `open_url`: invalid type: array, expected a string");
  EXPECT_TRUE(opener.waitForCalls(1, std::chrono::milliseconds(200)).empty());
}

TEST(OpenUrlCommand, RefusalIsTheCallsErrorAndAcceptanceIsNull) {
  ScratchFolder dir;
  RecordingProgram opener(dir.path(), "xdg-open");
  Opener::setDefaultPrograms(opener.path(), "/nonexistent/gdbus");
  Harness h;
  CommandResult refused = h.call("open_url", {{"url", "http://example.com/"}});
  CommandResult opened = h.call("open_url", {{"url", "https://example.com/"}});
  auto calls = opener.waitForCalls(1);
  Opener::setDefaultPrograms(Opener::kSystemOpener, Opener::kSystemBus);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "Zelk can't open that link.");
  EXPECT_TRUE(opened.ok);
  EXPECT_TRUE(opened.value.is_null());
  EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{{"https://example.com/"}}));
}

TEST(OpenLogsCommand, OpensTheLogFolder) {
  ScratchFolder dir;
  RecordingProgram opener(dir.path(), "xdg-open");
  Opener::setDefaultPrograms(opener.path(), "/nonexistent/gdbus");
  Config config;
  config.stateDir = dir.path() / "state";
  Harness h(config);
  CommandResult r = h.call("open_logs");
  auto calls = opener.waitForCalls(1);
  Opener::setDefaultPrograms(Opener::kSystemOpener, Opener::kSystemBus);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{{(dir.path() / "state/logs").string()}}));
}

TEST(RestartZelkCommand, SuccessTextOrTheOneSentence) {
  ScratchFolder dir;
  RecordingProgram good(dir.path(), "good", 0);
  RecordingProgram bad(dir.path(), "bad", 113);
  Config config;
  config.live = true;
  Harness h(config);

  ServiceControl::setDefaultProgram(good.path());
  CommandResult restarted = h.call("restart_zelk");
  ServiceControl::setDefaultProgram(bad.path());
  ::testing::internal::CaptureStderr();
  CommandResult failed = h.call("restart_zelk");
  std::string log = ::testing::internal::GetCapturedStderr();
  ServiceControl::setDefaultProgram(ServiceControl::kSystemProgram);

  EXPECT_TRUE(restarted.ok);
  EXPECT_EQ(restarted.value, "Zelk restarted.");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.error, "Couldn't restart Zelk. Quit Zelk from the menu bar and open it again.");
  EXPECT_EQ(log, "launchctl kickstart exited 113\n");
}

TEST(RestartZelkCommand, PreviewText) {
  Config config;
  config.previewReason = "ZELK_PREVIEW=1";
  Harness h(config);
  CommandResult r = h.call("restart_zelk");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value, "Preview: Zelk wasn't restarted.");
}

TEST(UninstallPlanCommand, ArrayOfFiveTexts) {
  Config config;
  config.stateDir = "/data";
  Harness h(config);
  CommandResult r = h.call("uninstall_plan");
  ASSERT_TRUE(r.ok);
  ASSERT_TRUE(r.value.is_array());
  ASSERT_EQ(r.value.size(), 5u);
  EXPECT_EQ(r.value[4], "Data folder: /data");
}

TEST(DaemonStatusCommand, ProbesThePortOfInstanceEnv) {
  LoopbackServer server(std::string("HTTP/1.0 200 OK\r\n\r\n"));
  ScratchFolder dir;
  dir.write("instance.env", "CV_DAEMON_PORT=" + std::to_string(server.port()) + "\n");
  Config config;
  config.stateDir = dir.path();
  Harness h(config);
  CommandResult r = h.call("daemon_status");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value.dump(), R"({"running":true,"detail":"Zelk is running"})");
}

TEST(HideWindowCommand, HidesTheCallingWindowAndIgnoresFailure) {
  Harness h;
  WindowSpec chat;
  chat.label = "chat";
  h.shell.buildWindow(chat);
  CommandResult hidden = h.call("hide_window", json::object(), "chat");
  CommandResult gone = h.call("hide_window", json::object(), "settings");
  EXPECT_TRUE(hidden.ok);
  EXPECT_TRUE(gone.ok);
  EXPECT_TRUE(gone.value.is_null());
  auto calls = h.shell.calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "hide chat"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "hide settings"), calls.end());
  EXPECT_TRUE(h.shell.hasWindow("chat"));  // hidden, not closed
}

TEST(CommandTable, UnknownNameReachesNoBody) { EXPECT_EQ(makeCommandTable().find("restart"), nullptr); }

}  // namespace
}  // namespace zelk
