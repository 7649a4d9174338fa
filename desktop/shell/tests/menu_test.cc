#include "menubar/menu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "commands/command_dispatch.h"
#include "commands/table.h"
#include "menubar/status_loop.h"
#include "support/eventually.h"
#include "support/fake_shell.h"
#include "support/fake_tray.h"
#include "support/fake_window_extras.h"
#include "support/held_opener.h"
#include "support/held_program.h"
#include "support/held_service_manager.h"
#include "support/scoped_env.h"
#include "support/scratch_folder.h"
#include "updates/records.h"
#include "updates/updater_state.h"

namespace zelk {
namespace {

using EntryKind = MenuEntry::Kind;

// Hooks that record, in one log, what the menu asked of host control and the updater.
class MenuTest : public ::testing::Test {
 protected:
  MenuTest() : app(Config{}, shell) {
    app.setWindowExtras(std::make_shared<testing::FakeWindowExtras>(shell));
    // It runs on the restart's own thread, as the service manager's wait does.
    app.setHostRestart(menuHostRestart(app, [this] {
      note("restartZelk");
      return HostOutcome{true, restartText};
    }));
    tray = std::make_shared<testing::FakeTray>();
    hooks.version = "0.1.34";
    // It runs on a thread of its own: the fixture is left alone once the test has seen the note.
    hooks.openLogs = [this] {
      std::optional<std::string> error = openLogsError;
      note("openLogs");
      return error;
    };
    hooks.spawnCheck = [this](bool userAsked) { note(std::string("spawnCheck ") + (userAsked ? "user" : "timer")); };
    hooks.betaSaved = [this] { return betaSaved; };
    hooks.changeChannel = [this](bool beta) { note(std::string("changeChannel ") + (beta ? "beta" : "stable")); };
  }

  void setUp() { ASSERT_TRUE(setupMenuBar(app, tray, hooks)); }
  void note(const std::string& line) {
    std::lock_guard<std::mutex> guard(logLock);
    log.push_back(line);
  }
  std::vector<std::string> logged() {
    std::lock_guard<std::mutex> guard(logLock);
    return log;
  }
  std::vector<testing::SentEvent> eventsNamed(const std::string& name) const {
    std::vector<testing::SentEvent> out;
    for (const auto& e : shell.events())
      if (e.event == name) out.push_back(e);
    return out;
  }

  testing::ScopedHome home;
  testing::FakeShell shell;
  App app;
  std::shared_ptr<testing::FakeTray> tray;
  MenuBarHooks hooks;
  bool betaSaved = false;
  std::string restartText = "Preview: Zelk wasn't restarted.";
  std::optional<std::string> openLogsError;
  std::mutex logLock;
  std::vector<std::string> log;
};

TEST_F(MenuTest, TheMenuHasItsEighteenEntriesInOrder) {
  setUp();
  struct Expected {
    EntryKind kind;
    const char* id;
    const char* text;
    bool enabled;
  } expected[] = {
      {EntryKind::Item, "status", "Zelk: checking\u2026", false},
      {EntryKind::Separator, "", "", true},
      {EntryKind::Item, "chat", "Open chat", true},
      {EntryKind::Item, "settings", "Settings\u2026", true},
      {EntryKind::Item, "open", "Open Zelk\u2026", true},
      {EntryKind::Item, "pair", "Pair an iPhone\u2026", true},
      {EntryKind::Item, "tailscale", "Set up Tailscale\u2026", true},
      {EntryKind::Item, "logs", "Open logs", true},
      {EntryKind::Item, "restart", "Restart Zelk", true},
      {EntryKind::Submenu, "", "Appearance", true},
      {EntryKind::Separator, "", "", true},
      {EntryKind::Item, "upd-status", "Zelk 0.1.34", false},
      {EntryKind::Item, "upd-check", "Check for updates\u2026", true},
      {EntryKind::Item, "upd-apply", "Restart to update", false},
      {EntryKind::Check, "upd-beta", "Beta updates", true},
      {EntryKind::Separator, "", "", true},
      {EntryKind::Item, "uninstall", "Uninstall Zelk\u2026", true},
      {EntryKind::Item, "quit", "Quit Zelk", true},
  };
  std::vector<MenuEntry> menu = tray->menu();
  ASSERT_EQ(menu.size(), 18u);
  for (size_t i = 0; i < menu.size(); ++i) {
    EXPECT_EQ(menu[i].kind, expected[i].kind) << i;
    EXPECT_EQ(menu[i].id, expected[i].id) << i;
    EXPECT_EQ(menu[i].text, expected[i].text) << i;
    EXPECT_EQ(menu[i].enabled, expected[i].enabled) << i;
    EXPECT_EQ(menu[i].accelerator, i == 2 ? "Alt+Cmd+G" : "") << i;
  }
  EXPECT_EQ(menu[9].entries.size(), 4u);
  EXPECT_FALSE(menu[14].checked);

  TrayIconSpec spec = tray->spec();
  EXPECT_EQ(spec.id, "zelk");
  EXPECT_EQ(spec.tooltip, "Zelk");
  EXPECT_EQ(spec.image, kTrayHostDown);
  EXPECT_TRUE(spec.templateImage);
  EXPECT_TRUE(spec.menuOnLeftClick);
}

TEST_F(MenuTest, BetaUpdatesCarriesTheSavedChannel) {
  betaSaved = true;
  setUp();
  EXPECT_TRUE(tray->entry("upd-beta")->checked);
}

TEST_F(MenuTest, ATrayThatCannotBeBuiltFailsTheSetup) {
  tray->failBuild = true;
  EXPECT_FALSE(setupMenuBar(app, tray, hooks));
  EXPECT_FALSE(setupMenuBar(app, nullptr, hooks));
}

TEST_F(MenuTest, WindowEntriesOpenTheirWindows) {
  struct Case {
    const char* id;
    const char* label;
    const char* firstScript;
  } cases[] = {
      {"chat", "chat", "window.__ZELK_PANE__ = null;"},
      {"settings", "settings", "window.__ZELK_PANE__ = null;"},
      {"open", "main", R"(window.__ZELK_START__ = "welcome";)"},
      {"pair", "main", R"(window.__ZELK_START__ = "pair";)"},
      {"tailscale", "main", R"(window.__ZELK_START__ = "tailscale";)"},
      {"uninstall", "main", R"(window.__ZELK_START__ = "uninstall";)"},
  };
  setUp();
  for (const auto& c : cases) {
    size_t before = shell.built().size();
    tray->choose(c.id);
    auto built = shell.built();
    ASSERT_EQ(built.size(), before + 1) << c.id;
    EXPECT_EQ(built.back().label, c.label) << c.id;
    EXPECT_EQ(built.back().initScripts.at(0), c.firstScript) << c.id;
    shell.closeWindow(c.label);
  }
  EXPECT_TRUE(logged().empty());
}

TEST_F(MenuTest, PageEntriesOnAnOpenSetupWindowNavigateIt) {
  setUp();
  tray->choose("open");
  tray->choose("open");
  EXPECT_TRUE(eventsNamed("navigate").empty());
  tray->choose("tailscale");
  ASSERT_EQ(eventsNamed("navigate").size(), 1u);
  EXPECT_EQ(eventsNamed("navigate")[0].payload, "tailscale");
  EXPECT_EQ(shell.built().size(), 1u);
}

TEST_F(MenuTest, RestartShowsTheStatusPageAndTellsEveryWindowTheResult) {
  setUp();
  tray->choose("restart");  // on a thread of its own
  ASSERT_TRUE(testing::eventually([&] { return eventsNamed("notice").size() == 1; }));
  ASSERT_EQ(shell.built().size(), 1u);
  EXPECT_EQ(shell.built()[0].initScripts[0], R"(window.__ZELK_START__ = "status";)");
  auto notices = eventsNamed("notice");
  EXPECT_EQ(notices[0].target, "*");
  EXPECT_EQ(notices[0].payload, "Preview: Zelk wasn't restarted.");

  // With the setup window open at welcome: it comes forward at "status", and an error is told too.
  restartText = "Couldn't restart Zelk. Quit Zelk from the menu bar and open it again.";
  tray->choose("restart");
  ASSERT_TRUE(testing::eventually([&] { return eventsNamed("notice").size() == 2; }));
  ASSERT_EQ(eventsNamed("navigate").size(), 1u);
  EXPECT_EQ(eventsNamed("navigate")[0].payload, "status");
  EXPECT_EQ(eventsNamed("notice")[1].payload, restartText);
  EXPECT_EQ(logged(), (std::vector<std::string>{"restartZelk", "restartZelk"}));
}

TEST_F(MenuTest, RestartInPreviewWithTheHostHooksRunsNothingAndSaysSo) {
  app.setHostRestart(menuHostRestart(app));
  ASSERT_TRUE(setupMenuBar(app, tray, hostMenuBarHooks(app)));
  EXPECT_EQ(tray->entry("upd-status")->text, "Zelk 0.1.34");
  tray->choose("restart");
  ASSERT_TRUE(testing::eventually([&] { return eventsNamed("notice").size() == 1; }));
  EXPECT_EQ(eventsNamed("notice")[0].payload, "Preview: Zelk wasn't restarted.");
  EXPECT_EQ(shell.built().at(0).initScripts.at(0), R"(window.__ZELK_START__ = "status";)");
}

// Over the real host control in a live copy: the service manager answers only once the host has
// stopped, and the menu is not held meanwhile; the outcome is shown once it is known.
TEST(RestartEntry, TheMenuAnswersWhileTheServiceManagerRunsAndTheOutcomeComesAfter) {
  testing::ScratchFolder dir;
  testing::FakeShell shell;
  Config config;
  config.live = true;
  App app(config, shell);
  app.setHostRestart(menuHostRestart(app));
  auto tray = std::make_shared<testing::FakeTray>();
  ASSERT_TRUE(setupMenuBar(app, tray, hostMenuBarHooks(app)));
  testing::HeldServiceManager systemctl(dir);

  tray->choose("restart");  // returns while the service manager runs
  ASSERT_TRUE(testing::eventually([&] { return systemctl.log() == "started\n"; })) << systemctl.log();
  tray->choose("tailscale");
  EXPECT_EQ(shell.built().size(), 1u);
  EXPECT_EQ(shell.built().at(0).initScripts.at(0), R"(window.__ZELK_START__ = "tailscale";)");
  EXPECT_TRUE(shell.events().empty());
  EXPECT_EQ(systemctl.log(), "started\n");  // still running when the next entry was handled

  systemctl.release();
  auto notice = [&] {
    for (const auto& e : shell.events())
      if (e.event == "notice") return std::optional<nlohmann::ordered_json>(e.payload);
    return std::optional<nlohmann::ordered_json>();
  };
  ASSERT_TRUE(testing::eventually([&] { return notice().has_value(); }));
  EXPECT_EQ(*notice(), "Zelk restarted.");
  EXPECT_EQ(systemctl.log(), "started\nended\n");
  const auto events = shell.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, "navigate");
  EXPECT_EQ(events[0].payload, "status");
}

// Twenty clicks and a restart_zelk call while the service manager runs: it runs once, the entry
// says the restart is under way, other entries and commands are answered meanwhile, and the outcome
// comes once (one notice, the status page once) while the call hears it too. A click after the
// restart has ended starts the next one.
TEST(RestartEntry, ClicksAndCallsWhileARestartRunsJoinIt) {
  std::mutex lock;
  std::map<std::string, CommandResult> replies;  // by command; outlives the restart's thread
  testing::ScratchFolder dir;
  testing::FakeShell shell;
  Config config;
  config.live = true;
  App app(config, shell);
  app.setHostRestart(menuHostRestart(app));
  auto tray = std::make_shared<testing::FakeTray>();
  ASSERT_TRUE(setupMenuBar(app, tray, hostMenuBarHooks(app)));
  CommandDispatcher dispatcher(app, makeCommandTable());
  testing::HeldServiceManager systemctl(dir);
  auto reply = [&](const std::string& name) {
    return [&, name](const CommandResult& result) {
      std::lock_guard<std::mutex> guard(lock);
      replies.emplace(name, result);
    };
  };
  auto replyTo = [&](const std::string& name) {
    std::lock_guard<std::mutex> guard(lock);
    auto it = replies.find(name);
    return it == replies.end() ? std::optional<CommandResult>() : std::optional<CommandResult>(it->second);
  };
  auto count = [&](const std::string& event) {
    const auto events = shell.events();
    return std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.event == event; });
  };

  for (int i = 0; i < 20; ++i) tray->choose("restart");
  ASSERT_TRUE(testing::eventually([&] { return systemctl.log() == "started\n"; })) << systemctl.log();
  EXPECT_EQ(tray->entry("restart")->text, "Restarting Zelk\u2026");
  dispatcher.dispatch("main", "restart_zelk", nlohmann::json::object(), reply("restart_zelk"));
  dispatcher.dispatch("main", "app_info", nlohmann::json::object(), reply("app_info"));
  ASSERT_TRUE(replyTo("app_info"));
  EXPECT_TRUE(replyTo("app_info")->ok);
  tray->choose("tailscale");
  ASSERT_EQ(shell.built().size(), 1u);
  EXPECT_EQ(shell.built()[0].initScripts.at(0), R"(window.__ZELK_START__ = "tailscale";)");
  EXPECT_FALSE(replyTo("restart_zelk"));
  EXPECT_EQ(count("notice"), 0);
  EXPECT_EQ(systemctl.log(), "started\n");  // still the one run when the others were answered

  systemctl.release();
  // The call joined after the clicks, so it hears the outcome after them.
  ASSERT_TRUE(testing::eventually([&] { return replyTo("restart_zelk").has_value(); }));
  EXPECT_EQ(replyTo("restart_zelk")->value, "Zelk restarted.");
  EXPECT_EQ(systemctl.log(), "started\nended\n");
  EXPECT_EQ(count("notice"), 1);
  EXPECT_EQ(count("navigate"), 1);
  EXPECT_EQ(tray->entry("restart")->text, "Restart Zelk");

  tray->choose("restart");  // the service manager, released, answers at once
  ASSERT_TRUE(testing::eventually([&] { return count("notice") == 2; }));
  EXPECT_EQ(systemctl.log(), "started\nended\nstarted\nended\n");
}

// A service manager that never answers: the restart is given up at its limit and fails as any
// failed restart does (the entry as before, the status page, the failure notice). A click then
// starts a restart of its own, and Quit ends the app whatever the restart is doing.
TEST(RestartEntry, ARestartThatNeverAnswersFailsAtItsLimitAndTheNextClickStartsAnew) {
  testing::ScratchFolder dir;
  testing::FakeShell shell;
  Config config;
  config.live = true;
  App app(config, shell);
  // It answers only once released, which the test never does, or at its own bound of about 30 s.
  testing::HeldProgram systemctl(dir, "systemctl", 0);
  const ServiceControl services(systemctl.path(), std::chrono::milliseconds(100));
  app.setHostRestart(menuHostRestart(app, [&] { return restartZelk(app.config(), services); }));
  auto tray = std::make_shared<testing::FakeTray>();
  ASSERT_TRUE(setupMenuBar(app, tray, hostMenuBarHooks(app)));
  auto notices = [&] {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& e : shell.events())
      if (e.event == "notice") out.push_back(e.payload);
    return out;
  };
  auto entryTexts = [&] {
    std::vector<std::string> out;
    for (const auto& call : tray->calls())
      if (call.rfind("text restart ", 0) == 0) out.push_back(call.substr(13));
    return out;
  };
  const std::string underWay = "Restarting Zelk\u2026", idle = "Restart Zelk", failed = kRestartFailed;

  tray->choose("restart");
  ASSERT_TRUE(testing::eventually([&] { return notices().size() == 1; }));
  EXPECT_EQ(notices()[0], failed);
  EXPECT_EQ(entryTexts(), (std::vector<std::string>{underWay, idle}));
  ASSERT_EQ(shell.built().size(), 1u);
  EXPECT_EQ(shell.built()[0].initScripts.at(0), R"(window.__ZELK_START__ = "status";)");

  tray->choose("restart");
  ASSERT_TRUE(testing::eventually([&] { return entryTexts().size() >= 3; }));
  EXPECT_EQ(entryTexts()[2], underWay);
  tray->choose("quit");
  EXPECT_EQ(shell.exits(), std::vector<int>{0});
  QUITTING = false;
  // The second restart is given up as the first was; the app is left with none under way.
  ASSERT_TRUE(testing::eventually([&] { return notices().size() == 2; }));
  EXPECT_EQ(notices()[1], failed);
  EXPECT_EQ(entryTexts(), (std::vector<std::string>{underWay, idle, underWay, idle}));
  EXPECT_EQ(systemctl.log().find("ended"), std::string::npos) << systemctl.log();
}

TEST_F(MenuTest, QuitMarksTheExitAsTheAppsOwnBeforeExitingWithZero) {
  struct QuitShell : testing::FakeShell {
    void exit(int code) override {
      quittingAtExit = QUITTING.load();
      FakeShell::exit(code);
    }
    bool quittingAtExit = false;
  } quitShell;
  App quitApp(Config{}, quitShell);
  QUITTING = false;
  ASSERT_TRUE(setupMenuBar(quitApp, tray, hooks));
  tray->choose("quit");
  EXPECT_TRUE(quitShell.quittingAtExit);
  EXPECT_EQ(quitShell.exits(), std::vector<int>{0});
  QUITTING = false;
}

TEST_F(MenuTest, HostAndUpdateEntriesCallTheirHooks) {
  setUp();
  tray->choose("logs");  // on a thread of its own
  ASSERT_TRUE(testing::eventually([&] { return logged() == std::vector<std::string>{"openLogs"}; }));
  tray->choose("upd-check");
  EXPECT_EQ(logged(), (std::vector<std::string>{"openLogs", "spawnCheck user"}));
  EXPECT_TRUE(shell.built().empty());
}

TEST_F(MenuTest, LogsThatDoNotOpenAreToldInANotification) {
  openLogsError = "Couldn't open /state/logs: it doesn't exist.";
  setUp();
  tray->choose("logs");
  ASSERT_TRUE(testing::eventually([&] { return !shell.notifications().empty(); }));
  EXPECT_EQ(shell.notifications(),
            (std::vector<testing::Notification>{{"Couldn't open the logs", "Couldn't open /state/logs: it doesn't exist."}}));
  EXPECT_TRUE(shell.events().empty());
}

// Over the real host control: the opener is watched for its grace off the main thread, and a
// failure, which no page is there to show, reaches the user as a notification.
TEST(OpenLogsEntry, AnOpenerThatFailsIsToldWithoutHoldingTheMenu) {
  testing::ScratchFolder dir;
  testing::FakeShell shell;
  Config config;
  config.stateDir = dir / "state";
  App app(config, shell);
  auto tray = std::make_shared<testing::FakeTray>();
  ASSERT_TRUE(setupMenuBar(app, tray, hostMenuBarHooks(app)));
  testing::HeldOpener opener(dir);

  tray->choose("logs");  // returns while the opener runs
  ASSERT_TRUE(testing::eventually([&] { return opener.log() == "started\n"; })) << opener.log();
  EXPECT_TRUE(shell.notifications().empty());
  opener.release();
  ASSERT_TRUE(testing::eventually([&] { return !shell.notifications().empty(); }));
  EXPECT_EQ(shell.notifications(),
            (std::vector<testing::Notification>{
                {"Couldn't open the logs",
                 "Couldn't open " + (config.stateDir / "logs").string() + ": no program on this computer opens it."}}));
}

TEST_F(MenuTest, RestartToUpdateRunsTheApplyOnItsOwnThreadWithoutWaiting) {
  std::promise<std::thread::id> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> finished;
  hooks.applyUpdate = [&] {
    started.set_value(std::this_thread::get_id());
    released.wait();
    finished.set_value();
  };
  setUp();
  tray->choose("upd-apply");  // returns while the apply still waits
  auto applyThread = started.get_future().get();
  EXPECT_NE(applyThread, std::this_thread::get_id());
  release.set_value();
  finished.get_future().wait();
}

TEST_F(MenuTest, BetaUpdatesSwitchesTheChannelByTheNewCheckMarkThenChecks) {
  setUp();
  tray->choose("upd-beta");
  EXPECT_EQ(logged(), (std::vector<std::string>{"changeChannel beta", "spawnCheck user"}));
  tray->choose("upd-beta");
  EXPECT_EQ(logged(), (std::vector<std::string>{"changeChannel beta", "spawnCheck user", "changeChannel stable",
                                                "spawnCheck user"}));
}

TEST_F(MenuTest, DisabledAndUnknownIdsDoNothing) {
  setUp();
  for (const char* id : {"status", "upd-status", "appearance-mode", "nonsense"}) tray->choose(id);
  EXPECT_TRUE(logged().empty());
  EXPECT_TRUE(shell.built().empty());
  EXPECT_TRUE(shell.events().empty());
  EXPECT_TRUE(shell.exits().empty());
}

TEST_F(MenuTest, MissingHooksLeaveTheEntriesHarmless) {
  ASSERT_TRUE(setupMenuBar(app, tray, MenuBarHooks{}));
  for (const char* id : {"logs", "upd-check", "upd-apply", "upd-beta"}) tray->choose(id);
  tray->choose("restart");  // through the app's restart, which needs no hook
  EXPECT_TRUE(testing::eventually([&] { return eventsNamed("notice").size() == 1u; }));
}

// The menu over the real updater: its state and updates.json in a scratch state folder. The copy
// does not run from an app bundle, so the checks the menu starts do nothing.
class UpdaterMenuTest : public ::testing::Test {
 protected:
  UpdaterMenuTest() : app(configIn(state.path()), shell) { app.setUpdaterState(updater); }
  void SetUp() override { ASSERT_TRUE(setupMenuBar(app, tray, withUpdaterHooks(app, hostMenuBarHooks(app)))); }
  static Config configIn(const std::filesystem::path& folder) {
    Config config;
    config.stateDir = folder;
    return config;
  }
  void makeReady() {
    updates::Pending pending;
    pending.update.version = "0.1.35";
    pending.bytes = {1, 2, 3};
    updater->pending.set(pending);
    updater->phase.set(updates::Phase::ready("0.1.35"));
  }

  testing::ScopedHome home;
  testing::ScratchFolder state;
  testing::FakeShell shell;
  App app;
  std::shared_ptr<updates::UpdaterState> updater = std::make_shared<updates::UpdaterState>();
  std::shared_ptr<testing::FakeTray> tray = std::make_shared<testing::FakeTray>();
};

TEST_F(UpdaterMenuTest, BetaUpdatesWhileAnUpdateIsReadyDropsItAndSavesTheChannel) {
  makeReady();
  UpdatePhase shown;
  refresherPass(app, shown);
  ASSERT_TRUE(tray->entry("upd-apply")->enabled);

  tray->choose("upd-beta");
  EXPECT_EQ(updates::loadSettings(state.path()).channel, updates::Channel::Beta);
  EXPECT_EQ(updater->setChannel.get(), updates::Channel::Beta);
  EXPECT_FALSE(updater->pending.get().has_value());
  EXPECT_EQ(updater->phase.get(), updates::Phase::idle());
  // Then a check the user asked for: this copy answers that it cannot update itself.
  size_t notices = 0;
  for (const auto& e : shell.events()) notices += e.event == "notice" ? 1 : 0;
  EXPECT_EQ(notices, 1u);

  refresherPass(app, shown);
  EXPECT_EQ(tray->entry("upd-status")->text, updates::menuText(updates::Phase::idle(), "0.1.34"));
  EXPECT_FALSE(tray->entry("upd-apply")->enabled);

  // Unchecking goes back to stable, also in the file.
  tray->choose("upd-beta");
  EXPECT_EQ(updates::loadSettings(state.path()).channel, updates::Channel::Stable);
  EXPECT_EQ(updater->setChannel.get(), updates::Channel::Stable);
}

TEST_F(UpdaterMenuTest, TheBetaMarkAndTheUpdateLineComeFromTheSavedChannelAndThePhase) {
  updates::Settings settings;
  settings.channel = updates::Channel::Beta;
  updates::saveSettings(state.path(), settings);
  testing::FakeShell otherShell;
  App other(configIn(state.path()), otherShell);
  other.setUpdaterState(updater);
  auto otherTray = std::make_shared<testing::FakeTray>();
  ASSERT_TRUE(setupMenuBar(other, otherTray, withUpdaterHooks(other, hostMenuBarHooks(other))));
  EXPECT_TRUE(otherTray->entry("upd-beta")->checked);
  EXPECT_FALSE(tray->entry("upd-beta")->checked);  // built before the file said beta

  updater->phase.set(updates::Phase::downloading(41));
  UpdatePhase shown;
  refresherPass(other, shown);
  EXPECT_EQ(otherTray->entry("upd-status")->text, updates::menuText(updates::Phase::downloading(41), "0.1.34"));
}

}  // namespace
}  // namespace zelk
