#include "menubar/status_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "menubar/menu.h"
#include "support/eventually.h"
#include "support/fake_shell.h"
#include "support/fake_tray.h"
#include "support/loopback_server.h"
#include "support/scoped_env.h"

namespace zelk {
namespace {

const char* kRunning = "Zelk is running";
const char* kNotRunning = "Zelk isn't running. Choose Restart Zelk from the menu bar.";

Config configOf(bool bundle, bool live) {
  Config config;
  if (bundle) config.bundle = "/Applications/Zelk.app/Contents/Resources/app";
  config.live = live;
  return config;
}

TEST(StatusViewTest, LineTooltipAndImageFollowTheProbeAndTheSetUp) {
  struct Case {
    const char* name;
    bool bundle, live, agentFile, running;
    const char* line;
    const char* tooltip;
    int image;
  } cases[] = {
      {"live bundle, host not set up", true, true, false, false, "\u25CB Finish setting up Zelk",
       "Finish setting up Zelk", kTrayNotSetUp},
      {"live bundle, host runs without its agent file", true, true, false, true, "\u25CF Finish setting up Zelk",
       "Finish setting up Zelk", kTrayNotSetUp},
      {"live bundle, host runs", true, true, true, true, "\u25CF Zelk is running", kRunning, kTrayHostRunning},
      {"live bundle, host down", true, true, true, false, "\u25CB Zelk isn't running. Choose Restart Zelk from the menu bar.",
       kNotRunning, kTrayHostDown},
      {"preview bundle, no agent file", true, false, false, true, "\u25CF Zelk is running", kRunning, kTrayHostRunning},
      {"live without payload folder, no agent file", false, true, false, false,
       "\u25CB Zelk isn't running. Choose Restart Zelk from the menu bar.", kNotRunning, kTrayHostDown},
  };
  for (const auto& c : cases) {
    DaemonStatus host{c.running, c.running ? kRunning : kNotRunning};
    StatusView view = statusView(configOf(c.bundle, c.live), host, c.agentFile);
    EXPECT_EQ(view.line, c.line) << c.name;
    EXPECT_EQ(view.tooltip, c.tooltip) << c.name;
    EXPECT_EQ(view.image, c.image) << c.name;
  }
}

class StatusLoopTest : public ::testing::Test {
 protected:
  void start(Config config, bool buildTray = true) {
    app = std::make_unique<App>(std::move(config), shell);
    tray->failBuild = !buildTray;
    MenuBarHooks hooks;
    hooks.version = "0.1.34";
    hooks.probe = [this] {
      std::lock_guard<std::mutex> guard(lock);
      return host;
    };
    hooks.hostLaunchAgent = [this] { return home.path() / "Library/LaunchAgents/com.corvane.host.plist"; };
    hooks.updatePhase = [this] {
      std::lock_guard<std::mutex> guard(lock);
      return phase;
    };
    setupMenuBar(*app, tray, hooks);
  }
  void setHost(bool running) {
    std::lock_guard<std::mutex> guard(lock);
    host = {running, running ? kRunning : kNotRunning};
  }
  void setPhase(const char* name, int percent, const char* text, const char* menuText) {
    std::lock_guard<std::mutex> guard(lock);
    phase = {name, percent, text, menuText};
  }
  void installAgent() {
    std::filesystem::create_directories(home.path() / "Library/LaunchAgents");
    std::ofstream(home.path() / "Library/LaunchAgents/com.corvane.host.plist") << "<plist/>";
  }
  std::vector<testing::SentEvent> statusEvents() const {
    std::vector<testing::SentEvent> out;
    for (const auto& e : shell.events())
      if (e.event == "status") out.push_back(e);
    return out;
  }

  testing::ScopedHome home;
  testing::FakeShell shell;
  std::shared_ptr<testing::FakeTray> tray = std::make_shared<testing::FakeTray>();
  std::unique_ptr<App> app;
  std::mutex lock;
  DaemonStatus host{false, kNotRunning};
  UpdatePhase phase;
};

TEST_F(StatusLoopTest, AnUnsetUpLiveBundleShowsFinishSettingUpButTellsPagesTheProbe) {
  start(configOf(true, true));
  setHost(true);
  auto state = std::make_shared<StatusLoopState>();
  statusPass(*app, state);
  EXPECT_EQ(tray->entry("status")->text, "\u25CF Finish setting up Zelk");
  EXPECT_EQ(tray->tooltip(), "Finish setting up Zelk");
  EXPECT_EQ(tray->images(), std::vector<int>{kTrayNotSetUp});
  auto events = statusEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "*");
  EXPECT_EQ(events[0].payload.dump(), R"({"running":true,"detail":"Zelk is running"})");

  installAgent();  // looked at again on every pass
  statusPass(*app, state);
  EXPECT_EQ(tray->entry("status")->text, "\u25CF Zelk is running");
  EXPECT_EQ(tray->tooltip(), kRunning);
  EXPECT_EQ(tray->images(), (std::vector<int>{kTrayNotSetUp, kTrayHostRunning}));
}

TEST_F(StatusLoopTest, OnlyARegularLaunchAgentFileCountsAsSetUp) {
  std::filesystem::path agents = home.path() / "Library/LaunchAgents";
  std::filesystem::path agent = agents / "com.corvane.host.plist";
  std::filesystem::create_directories(agents);
  std::ofstream(home.path() / "real.plist") << "<plist/>";
  struct Case {
    const char* name;
    std::function<void()> make;
    bool setUp;
  } cases[] = {
      {"missing", [] {}, false},
      {"a folder", [&] { std::filesystem::create_directory(agent); }, false},
      {"a link to a file", [&] { std::filesystem::create_symlink(home.path() / "real.plist", agent); }, true},
      {"a dangling link", [&] { std::filesystem::create_symlink(home.path() / "gone.plist", agent); }, false},
      {"a file", [&] { std::ofstream(agent) << "<plist/>"; }, true},
  };
  start(configOf(true, true));
  for (const auto& c : cases) {
    std::filesystem::remove_all(agent);
    c.make();
    statusPass(*app, std::make_shared<StatusLoopState>());
    EXPECT_EQ(tray->entry("status")->text,
              c.setUp ? "\u25CB Zelk isn't running. Choose Restart Zelk from the menu bar." : "\u25CB Finish setting up Zelk")
        << c.name;
  }
}

TEST_F(StatusLoopTest, TheImageIsSetOnTheFirstPassAndThenOnlyWhenItChanges) {
  start(configOf(false, false));
  auto state = std::make_shared<StatusLoopState>();
  for (bool running : {false, false, true, true, false}) {
    setHost(running);
    statusPass(*app, state);
  }
  EXPECT_EQ(tray->images(), (std::vector<int>{kTrayHostDown, kTrayHostRunning, kTrayHostDown}));
  for (const auto& call : tray->calls()) {
    if (call.rfind("image ", 0) == 0) {
      EXPECT_EQ(call.substr(call.size() - 8), "template") << call;
    }
  }
  EXPECT_EQ(statusEvents().size(), 5u);
}

TEST_F(StatusLoopTest, WithoutATrayIconTheStatusLineAndEventStillFollow) {
  start(configOf(false, true), /*buildTray=*/false);
  setHost(true);
  statusPass(*app, std::make_shared<StatusLoopState>());
  EXPECT_EQ(tray->entry("status"), std::nullopt);  // the fake keeps no entries without a build
  auto calls = tray->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "text status \u25CF Zelk is running"), calls.end());
  EXPECT_TRUE(tray->images().empty());
  EXPECT_EQ(statusEvents().size(), 1u);
}

TEST_F(StatusLoopTest, TheFirstPassRunsAsSoonAsTheLoopStarts) {
  start(configOf(false, false));
  setHost(true);
  {
    auto loop = startStatusLoop(*app, std::chrono::hours(1));
    ASSERT_TRUE(testing::eventually([&] { return !statusEvents().empty(); }));
  }
  EXPECT_EQ(statusEvents().size(), 1u);  // the next pass was an hour away
  EXPECT_EQ(tray->images(), std::vector<int>{kTrayHostRunning});
}

TEST_F(StatusLoopTest, TheUpdateLineChangesOnlyWhenThePhaseDoes) {
  start(configOf(false, false));
  UpdatePhase shown;
  struct Step {
    const char* name;
    int percent;
    const char* text;
    const char* menuText;
    const char* line;  // the update line after the pass
    bool applyEnabled;
  } steps[] = {
      {"idle", 0, "", "Zelk 0.1.34 \u00B7 up to date", "Zelk 0.1.34", false},  // idle from start: unchanged
      {"checking", 0, "", "Checking for updates\u2026", "Checking for updates\u2026", false},
      {"downloading", 41, "", "Downloading update\u2026 41%", "Downloading update\u2026 41%", false},
      {"downloading", 42, "", "Downloading update\u2026 42%", "Downloading update\u2026 42%", false},
      {"ready", 0, "0.1.35", "Update 0.1.35 ready \u00B7 installs when Zelk is idle",
       "Update 0.1.35 ready \u00B7 installs when Zelk is idle", true},
      {"idle", 0, "", "Zelk 0.1.34 \u00B7 up to date", "Zelk 0.1.34 \u00B7 up to date", false},
      {"failed", 0, "bad signature", "Update failed. Choose Check for updates to try again.",
       "Update failed. Choose Check for updates to try again.", false},
  };
  for (const auto& s : steps) {
    setPhase(s.name, s.percent, s.text, s.menuText);
    refresherPass(*app, shown);
    EXPECT_EQ(tray->entry("upd-status")->text, s.line) << s.name << s.percent;
    EXPECT_EQ(tray->entry("upd-apply")->enabled, s.applyEnabled) << s.name;
    EXPECT_EQ(tray->entry("upd-apply")->text, "Restart to update");
  }
  // The same phase again changes nothing; another failure message counts as another phase.
  size_t calls = tray->calls().size();
  refresherPass(*app, shown);
  EXPECT_EQ(tray->calls().size(), calls);
  setPhase("failed", 0, "other", "Update failed. Choose Check for updates to try again.");
  refresherPass(*app, shown);
  EXPECT_GT(tray->calls().size(), calls);
}

TEST(HostHooksTest, TheStatusPassProbesTheHostsPortFromInstanceEnv) {
  testing::ScopedHome home;
  testing::LoopbackServer server(std::string("HTTP/1.1 503 Service Unavailable\r\n\r\n"));
  struct Case {
    uint16_t port;
    const char* line;
    int image;
  } cases[] = {
      {server.port(), "\u25CF Zelk is running", kTrayHostRunning},
      {testing::LoopbackServer::closedPort(), "\u25CB Zelk isn't running. Choose Restart Zelk from the menu bar.",
       kTrayHostDown},
  };
  for (const auto& c : cases) {
    Config config;
    config.stateDir = home.path() / ("state-" + std::to_string(c.port));
    std::filesystem::create_directories(config.stateDir);
    std::ofstream(config.stateDir / "instance.env") << "CV_DAEMON_PORT=" << c.port << "\n";
    testing::FakeShell shell;
    App app(config, shell);
    auto tray = std::make_shared<testing::FakeTray>();
    ASSERT_TRUE(setupMenuBar(app, tray, hostMenuBarHooks(app)));
    statusPass(app, std::make_shared<StatusLoopState>());
    EXPECT_EQ(tray->entry("status")->text, c.line);
    EXPECT_EQ(tray->images(), std::vector<int>{c.image});
  }
  EXPECT_EQ(server.received(), "GET /health HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
}

TEST(UpdatePhaseTest, SameAsComparesThePayloadOnlyWhereTheVariantHasOne) {
  struct Case {
    UpdatePhase a, b;
    bool same;
  } cases[] = {
      {{"idle", 0, "", "x"}, {"idle", 0, "", "y"}, true},
      {{"idle", 0, "", ""}, {"uptodate", 0, "", ""}, false},
      {{"downloading", 41, "", ""}, {"downloading", 42, "", ""}, false},
      {{"checking", 1, "a", ""}, {"checking", 2, "b", ""}, true},
      {{"ready", 0, "0.1.35", ""}, {"ready", 0, "0.1.36", ""}, false},
      {{"failed", 0, "a", ""}, {"failed", 0, "a", ""}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.a.sameAs(c.b), c.same) << c.a.name << "/" << c.b.name;
}

TEST(PeriodicThreadTest, AFailingPassDoesNotEndTheLoop) {
  std::atomic<int> passes{0};
  {
    PeriodicThread loop(std::chrono::milliseconds(0), std::chrono::milliseconds(1), [&] {
      ++passes;
      throw std::runtime_error("pass failed");
    });
    ASSERT_TRUE(testing::eventually([&] { return passes >= 3; }));
  }
  int after = passes;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(passes, after);  // destroyed: no pass runs any more
}

TEST(PeriodicThreadTest, DelayedLoopsRunNothingBeforeTheirFirstInterval) {
  testing::FakeShell shell;
  App app(Config{}, shell);
  std::atomic<int> reports{0}, checks{0};
  MenuBarHooks hooks;
  hooks.trayReport = [&] { ++reports; };
  hooks.spawnCheck = [&](bool userAsked) {
    EXPECT_FALSE(userAsked);
    ++checks;
  };
  app.setMenuBarHooks(std::make_shared<MenuBarHooks>(hooks));
  {
    auto reportLoop = startTrayReports(app, std::chrono::hours(1));
    auto checkLoop = startUpdateChecks(app, std::chrono::hours(1));
    ASSERT_TRUE(testing::eventually([&] { return checks == 1; }));  // a check at once
  }
  EXPECT_EQ(reports, 0);  // the first report waits a whole interval
  EXPECT_EQ(checks, 1);
}

}  // namespace
}  // namespace zelk
