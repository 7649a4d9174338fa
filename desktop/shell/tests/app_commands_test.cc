#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <map>

#include "app_handle.h"
#include "app_values.h"
#include "host/host.h"
#include "host/host_restart.h"
#include "scoped_env.h"
#include "support/command_harness.h"
#include "support/loopback_server.h"
#include "support/recording_program.h"

namespace zelk {
namespace {

using nlohmann::json;
using Harness = testing::CommandHarness;
using testing::LoopbackServer;
using testing::RecordingProgram;
using testing::ScratchFolder;
using testing::ScopedEnv;

using Calls = std::vector<std::vector<std::string>>;

// A recording opener in place of the system's while it lives.
class RecordingOpener {
 public:
  explicit RecordingOpener(const ScratchFolder& dir) : program_(dir.path(), "xdg-open") {
    Opener::setDefaultPrograms(program_.path(), "/nonexistent/gdbus");
  }
  ~RecordingOpener() { Opener::setDefaultPrograms(Opener::kSystemOpener, Opener::kSystemBus); }
  RecordingOpener(const RecordingOpener&) = delete;
  RecordingOpener& operator=(const RecordingOpener&) = delete;

  Calls waitForCalls(size_t count, std::chrono::milliseconds limit = testing::kPatience) const {
    return program_.waitForCalls(count, limit);
  }

 private:
  RecordingProgram program_;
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

struct ArgumentCase {
  const char* command;
  json args;
  const char* error;
};

TEST(CommandArguments, WrongTypeFailsBeforeTheBodyRuns) {
  const ArgumentCase cases[] = {
      {"ui_report", {{"screen", "welcome"}, {"text", 5}},
       "invalid args `text` for command `ui_report`: invalid type: number, expected a string"},
      {"ui_report", {{"text", "hello"}},
       "invalid args `screen` for command `ui_report`: command ui_report missing required key screen"},
      {"open_url", {{"url", json::array({"https://example.com/"})}},
       "invalid args `url` for command `open_url`: invalid type: array, expected a string"},
  };
  ScopedEnv flag("ZELK_UI_REPORT", "1");
  ScratchFolder dir;
  RecordingOpener opener(dir);
  Harness h;
  ::testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    CommandResult r = h.call(c.command, c.args);
    EXPECT_FALSE(r.ok) << c.error;
    EXPECT_EQ(r.error, c.error);
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(opener.waitForCalls(1, std::chrono::milliseconds(200)).empty());
}

// Commands that hand something to the system's opener: what the page hears, what the opener gets.
struct OpenerCase {
  const char* name;
  const char* command;
  json args;
  const char* error;        // null: the call succeeds with null
  const char* opened;       // what the opener runs on once; null: it never runs
  bool underDataFolder;     // `opened` names a folder under the data folder
};

const OpenerCase kOpenerCases[] = {
    {"HttpsLinkOpens", "open_url", {{"url", "https://example.com/"}}, nullptr, "https://example.com/", false},
    {"OtherLinkIsRefused", "open_url", {{"url", "http://example.com/"}}, "Zelk can't open that link.", nullptr, false},
    {"LogsOpenTheLogFolder", "open_logs", json::object(), nullptr, "logs", true},
};

class OpenerCommand : public ::testing::TestWithParam<OpenerCase> {};

TEST_P(OpenerCommand, RefusalIsTheCallsErrorAndAcceptanceIsNull) {
  const OpenerCase& c = GetParam();
  ScratchFolder dir;
  RecordingOpener opener(dir);
  Config config;
  config.stateDir = dir.path() / "state";
  Harness h(config);
  CommandResult r = h.call(c.command, c.args);
  if (c.error) {
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
  } else {
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.value.is_null());
  }
  if (c.opened) {
    const std::string target = c.underDataFolder ? (config.stateDir / c.opened).string() : c.opened;
    EXPECT_EQ(opener.waitForCalls(1), (Calls{{target}}));
  } else {
    EXPECT_TRUE(opener.waitForCalls(1, std::chrono::milliseconds(200)).empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Table, OpenerCommand, ::testing::ValuesIn(kOpenerCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The host's agent restarted through the service control: its success text, or the one sentence
// with the details logged; a preview copy restarts nothing.
struct RestartCase {
  const char* name;
  bool live;
  int status;  // the service control's exit status
  bool ok;
  const char* text;  // the value, or the error
  const char* log;
};

const RestartCase kRestartCases[] = {
    {"Restarted", true, 0, true, "Zelk restarted.", ""},
    {"ServiceControlFails", true, 113, false,
     "Couldn't restart Zelk. Quit Zelk from the menu bar and open it again.", "launchctl kickstart exited 113\n"},
    {"Preview", false, 0, true, "Preview: Zelk wasn't restarted.", ""},
};

class RestartZelkCommand : public ::testing::TestWithParam<RestartCase> {};

TEST_P(RestartZelkCommand, SuccessTextOrTheOneSentence) {
  const RestartCase& c = GetParam();
  ScratchFolder dir;
  RecordingProgram services(dir.path(), "systemctl", c.status);
  Config config;
  config.live = c.live;
  if (!c.live) config.previewReason = "ZELK_PREVIEW=1";
  Harness h(config);
  h.app.setHostRestart(std::make_shared<HostRestart>([&h] { return zelk::restartZelk(h.app.config()); }));

  ServiceControl::setDefaultProgram(services.path());
  ::testing::internal::CaptureStderr();
  CommandResult r = h.call("restart_zelk");
  std::string log = ::testing::internal::GetCapturedStderr();
  ServiceControl::setDefaultProgram(ServiceControl::kSystemProgram);

  EXPECT_EQ(r.ok, c.ok);
  if (c.ok) {
    EXPECT_EQ(r.value, c.text);
  } else {
    EXPECT_EQ(r.error, c.text);
  }
  EXPECT_EQ(log, c.log);
  EXPECT_EQ(services.calls().size(), c.live ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, RestartZelkCommand, ::testing::ValuesIn(kRestartCases),
                         [](const auto& info) { return std::string(info.param.name); });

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

}  // namespace
}  // namespace zelk
