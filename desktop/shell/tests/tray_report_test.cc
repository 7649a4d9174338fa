#include "menubar/tray_report.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "app_handle.h"
#include "config.h"
#include "support/fake_shell.h"
#include "support/file_text.h"
#include "support/unix_http_server.h"
#include "support/recording_program.h"
#include "support/scratch_folder.h"
#include "support/update_fixtures.h"
#include "updates/records.h"
#include "updates/updater_hooks.h"
#include "updates/updater_state.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;
using namespace updates;
using testing::ScratchFolder;
using testing::UnixHttpServer;

const std::string kOk = "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n";

class TrayReport : public ::testing::Test {
 protected:
  void SetUp() override {
    config.stateDir = dir / "state";
    config.cvBin = cv.path().string();
    app = std::make_unique<App>(config, shell);
    app->setUpdaterState(std::make_shared<UpdaterState>());
    auto hooks = std::make_shared<UpdaterHooks>();
    hooks->version = "0.1.34";
    hooks->spawnCheck = [this](App&) { calls.push_back("check"); };
    hooks->setBetaMark = [this](App&, bool beta) { calls.push_back(beta ? "mark beta" : "mark stable"); };
    app->setUpdaterHooks(hooks);
  }
  UpdaterState& state() { return app->updaterState(); }
  fs::path socket() const { return config.stateDir / "run/gateway.sock"; }
  void givePending(const std::string& version, std::optional<nlohmann::json> release = std::nullopt) {
    Pending pending;
    pending.update.version = version;
    pending.release = std::move(release);
    state().pending.set(std::move(pending));
  }
  std::string body(const std::string& request) { return request.substr(request.find("\r\n\r\n") + 4); }

  ScratchFolder dir;
  testing::RecordingProgram cv{dir.path(), "cv"};
  Config config;
  testing::FakeShell shell;
  std::unique_ptr<App> app;
  std::vector<std::string> calls;
  const TrayEvent applied{"applied", "0.1.33", "0.1.34", "the host came up healthy"};
  const TrayEvent failed{"failed", "0.1.34", "0.1.35", "install failed: x"};
};

TEST_F(TrayReport, RequestIsByteForByteWithTheBodysKeysInByteOrderAtEveryLevel) {
  state().phase.set(Phase::downloading(42));
  state().checked.set("2026-12-14T12:00:00Z");
  state().setChannel.set(Channel::Beta);
  givePending("0.1.35",
              nlohmann::json::parse(R"({"é":0,"zeta":1,"Notes":{"b":[{"y":1,"X":"é"}],"a":null},"_":true})"));
  saveAppUpdate(config.stateDir, {std::nullopt, {applied}});
  UnixHttpServer host(socket(), {kOk + "{}"});
  ASSERT_EQ(traySync(*app), std::nullopt);

  std::string expected =
      R"({"app":"0.1.34","checked":"2026-12-14T12:00:00Z","error":null,)"
      R"("events":[{"detail":"the host came up healthy","from":"0.1.33","kind":"applied","to":"0.1.34"}],)"
      R"("phase":"downloading","progress":42,)"
      R"("ready":{"Notes":{"a":null,"b":[{"X":"é","y":1}]},"_":true,"zeta":1,"é":0},)"
      R"("setChannel":"beta"})";
  ASSERT_EQ(host.requests().size(), 1u);
  EXPECT_EQ(host.requests()[0], "POST /local/tray HTTP/1.0\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                                "Content-Length: " + std::to_string(expected.size()) + "\r\n\r\n" + expected);
}

TEST_F(TrayReport, BodyFollowsThePhase) {
  struct Case {
    Phase phase;
    bool pending;
    std::string expected;
  } cases[] = {
      {Phase::idle(), false,
       R"({"app":"0.1.34","checked":null,"error":null,"events":[],"phase":"idle","progress":null,"ready":null})"},
      {Phase::failed("Gatekeeper rejected the update: \"x\""), false,
       R"({"app":"0.1.34","checked":null,"error":"Gatekeeper rejected the update: \"x\"","events":[],)"
       R"("phase":"failed","progress":null,"ready":null})"},
      {Phase::ready("0.1.35"), true,  // pending without release information
       R"({"app":"0.1.34","checked":null,"error":null,"events":[],"phase":"ready","progress":null,"ready":null})"},
      {Phase::downloading(0), false,
       R"({"app":"0.1.34","checked":null,"error":null,"events":[],"phase":"downloading","progress":0,"ready":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    state().phase.set(c.phase);
    if (c.pending) givePending("0.1.35");
    else state().pending.set(std::nullopt);
    EXPECT_EQ(trayBody(*app), c.expected);
  }
}

TEST_F(TrayReport, SuccessRemovesTheDeliveredEventsAndTheChannelChangeAndTakesTheUsage) {
  saveAppUpdate(config.stateDir, {std::nullopt, {applied, failed}});
  state().setChannel.set(Channel::Stable);
  state().usage.set("v=1;old");
  // While the host reads the report, the same event is queued again and a new one arrives.
  TrayEvent later{"rollback", "0.1.34", "0.1.35", "x"};
  UnixHttpServer host(socket(), {"HTTP/1.1 200 OK\r\n\r\n{\"usage\":\"v=1;n=3\"}"}, [&](const std::string&) {
    changeAppUpdate(config.stateDir, [&](AppUpdateFile& file) {
      file.events.push_back(applied);
      file.events.push_back(later);
    });
  });
  ASSERT_EQ(traySync(*app), std::nullopt);
  EXPECT_EQ(loadAppUpdate(config.stateDir).events, std::vector<TrayEvent>{later});
  EXPECT_EQ(state().setChannel.get(), std::nullopt);
  EXPECT_EQ(state().usage.get(), "v=1;n=3");
  EXPECT_TRUE(calls.empty());
}

TEST_F(TrayReport, EmptyReplyClearsTheUsage) {
  state().usage.set("v=1;old");
  UnixHttpServer host(socket(), {kOk + "{}", kOk + R"({"usage":null})"});
  ASSERT_EQ(traySync(*app), std::nullopt);
  EXPECT_EQ(state().usage.get(), std::nullopt);
  state().usage.set("v=1;old");
  ASSERT_EQ(traySync(*app), std::nullopt);
  EXPECT_EQ(state().usage.get(), std::nullopt);
}

TEST_F(TrayReport, FailedReportsKeepEventsAndChannelChangeAndDropTheUsage) {
  struct Case {
    std::optional<std::string> answer;  // none: no host at all
    std::string error;                  // the start of the failure text
  } cases[] = {
      {std::nullopt, "the host isn't running (No such file or directory (os error 2))"},
      {"HTTP/1.0 204 No Content\r\n\r\n", "the host answered 204: "},
      {"HTTP/1.0 500 Oops\r\n\r\n" + std::string(150, 'e') + std::string(100, 'f'),
       "the host answered 500: " + std::string(150, 'e') + std::string(50, 'f')},
      {"HTTP/1.0 503 x\r\n\r\n" + std::string(250, 'a') + "…", "the host answered 503: " + std::string(200, 'a')},
      {"200\r\n\r\n{}", "no HTTP status"},
      {"HTTP/1.0 200 OK\r\n{}", "no HTTP header end"},
      {kOk + "{\"checkNow\": tru", "[json.exception.parse_error."},
      {kOk + "{} {}", "[json.exception.parse_error."},
      {kOk + R"({"checkNow":"yes"})", "the host's reply is not a tray reply"},
      {kOk + R"({"channel":"Beta"})", "the host's reply is not a tray reply"},
      {kOk + R"({"waitingOn":"cv"})", "the host's reply is not a tray reply"},
      {kOk + "[false,null,null,null,[],null,1]", "the host's reply is not a tray reply"},
      // Valid if read whole, but past what a tray answer may take.
      {kOk + std::string(1 << 20, ' ') + "{}", "Message too long (os error 90)"},
  };
  saveAppUpdate(config.stateDir, {std::nullopt, {applied}});
  givePending("0.1.35");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    state().usage.set("v=1;old");
    state().setChannel.set(Channel::Beta);
    std::optional<UnixHttpServer> host;
    if (c.answer) host.emplace(socket(), std::vector<std::optional<std::string>>{*c.answer});
    auto error = traySync(*app);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->substr(0, c.error.size()), c.error);
    if (c.error.rfind("the host answered", 0) == 0) {
      EXPECT_EQ(*error, c.error);
    }
    EXPECT_EQ(state().usage.get(), std::nullopt);
    EXPECT_EQ(state().setChannel.get(), Channel::Beta);
    EXPECT_EQ(loadAppUpdate(config.stateDir).events, std::vector<TrayEvent>{applied});
    EXPECT_TRUE(state().pending.get());
  }
  EXPECT_TRUE(calls.empty());
}

TEST_F(TrayReport, HostsChannelIsSavedAndDropsAReadyUpdateUnlessInstalling) {
  struct Case {
    const char* name;
    Phase phase;
    std::string reply;
    Channel saved;
    std::vector<std::string> calls;
    bool pendingKept;
    Phase phaseAfter;
  } cases[] = {
      {"same channel", Phase::ready("0.1.35"), R"({"channel":"stable"})", Channel::Stable, {}, true,
       Phase::ready("0.1.35")},
      {"other channel while ready", Phase::ready("0.1.35"), R"({"channel":"beta"})", Channel::Beta, {"mark beta"},
       false, Phase::idle()},
      {"other channel while installing", Phase::installing(), R"({"channel":{"beta":null}})", Channel::Beta,
       {"mark beta"}, true, Phase::installing()},
      {"no channel", Phase::ready("0.1.35"), R"({"channel":null,"mode":"x","waitingOn":["a"]})", Channel::Stable, {},
       true, Phase::ready("0.1.35")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    saveSettings(config.stateDir, {Channel::Stable, "0.1.34"});
    state().phase.set(c.phase);
    givePending("0.1.35");
    UnixHttpServer host(socket(), {kOk + c.reply});
    ASSERT_EQ(traySync(*app), std::nullopt);
    EXPECT_EQ(loadSettings(config.stateDir), (Settings{c.saved, "0.1.34"}));
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(state().pending.get().has_value(), c.pendingKept);
    EXPECT_EQ(state().phase.get(), c.phaseAfter);
  }
}

TEST_F(TrayReport, HostNamingTheSavedChannelLeavesUpdatesJsonUntouched) {
  // Hand-written, with a key the app does not know: only a real change may rewrite it.
  const std::string text = R"({"channel": "beta", "lastVersion": null, "note": "by hand"})";
  fs::create_directories(config.stateDir);
  {
    std::ofstream(config.stateDir / kSettingsFile) << text;
  }
  state().phase.set(Phase::ready("0.1.35"));
  givePending("0.1.35");
  UnixHttpServer host(socket(), {kOk + R"({"channel":"beta"})"});
  ASSERT_EQ(traySync(*app), std::nullopt);
  EXPECT_EQ(testing::fileText(config.stateDir / kSettingsFile), text);
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(state().pending.get());
}

TEST_F(TrayReport, CheckNowStartsACheck) {
  UnixHttpServer host(socket(), {kOk + R"({"checkNow":true})", kOk + R"({"checkNow":false})"});
  ASSERT_EQ(traySync(*app), std::nullopt);
  ASSERT_EQ(traySync(*app), std::nullopt);
  EXPECT_EQ(calls, std::vector<std::string>{"check"});
}

TEST_F(TrayReport, ApplyInstallsOnlyThePendingVersion) {
  struct Case {
    const char* name;
    std::optional<std::string> pending;
    std::string reply;
    bool applies;
  } cases[] = {
      {"other version", "0.1.35", R"({"apply":"0.1.36"})", false},
      {"version with a leading v", "0.1.35", R"({"apply":"v0.1.35"})", false},
      {"nothing pending", std::nullopt, R"({"apply":"0.1.35"})", false},
      {"null", "0.1.35", R"({"apply":null})", false},
      {"the pending version", "0.1.35", R"({"apply":"0.1.35"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir / "cv.log");
    state().pending.set(std::nullopt);
    if (c.pending) givePending(*c.pending);
    UnixHttpServer host(socket(), {kOk + c.reply});
    ASSERT_EQ(traySync(*app), std::nullopt);
    // An apply starts with the busy check and takes the pending update.
    EXPECT_EQ(!cv.calls().empty(), c.applies);
    EXPECT_EQ(state().pending.get().has_value(), c.pending && !c.applies);
  }
}

}  // namespace
}  // namespace zelk
