#include "updates/watchdog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "app_handle.h"
#include "config.h"
#include "support/fake_shell.h"
#include "support/eventually.h"
#include "support/recording_program.h"
#include "support/scratch_folder.h"
#include "support/update_fixtures.h"
#include "updates/copy_tree.h"
#include "updates/records.h"
#include "updates/updater_hooks.h"

namespace zelk::updates {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScratchFolder;

const char* kCrashed3 = "Zelk crashed 3 times after the update, so the previous version was restored.";
const char* kSilent = "Zelk stopped answering after the update, so the previous version was restored.";
const char* kNeverUp = "The new version didn't start within 120 s, so the previous version was restored.";

TEST(HealthVerdict, FirstMatchingRuleDecides) {
  struct Case {
    bool answered;
    uint64_t first, elapsed, restarts, silent;
    HealthVerdict::Kind kind;
    std::string message;
  } cases[] = {
      {true, 5, 30, 3, 0, HealthVerdict::Kind::Restore, kCrashed3},
      {false, 0, 10, 7, 0, HealthVerdict::Kind::Restore,
       "Zelk crashed 7 times after the update, so the previous version was restored."},
      {true, 10, 55, 0, 45, HealthVerdict::Kind::Restore, kSilent},
      {true, 10, 54, 0, 44, HealthVerdict::Kind::Wait, ""},
      {true, 5, 95, 2, 0, HealthVerdict::Kind::Healthy, ""},
      {true, 5, 94, 0, 0, HealthVerdict::Kind::Wait, ""},
      {true, 5, 200, 0, 5, HealthVerdict::Kind::Wait, ""},  // answered before, not at this probe
      {false, 0, 120, 0, 0, HealthVerdict::Kind::Restore, kNeverUp},
      {false, 0, 115, 2, 0, HealthVerdict::Kind::Wait, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.elapsed) + "/" + std::to_string(c.restarts) + "/" + std::to_string(c.silent));
    HealthVerdict v = healthVerdict(c.answered, c.first, c.elapsed, c.restarts, c.silent);
    EXPECT_EQ(v.kind, c.kind);
    EXPECT_EQ(v.message, c.message);
  }
}

// A clock that only the sleeps move.
struct FakeTime {
  std::shared_ptr<std::atomic<int64_t>> ms = std::make_shared<std::atomic<int64_t>>(1000000);
  void install(UpdaterHooks& hooks) const {
    auto now = ms;
    hooks.clock = [now] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now->load())); };
    hooks.sleep = [now](std::chrono::milliseconds d) { *now += d.count(); };
  }
  uint64_t seconds(int64_t startMs) const { return static_cast<uint64_t>((ms->load() - startMs) / 1000); }
};

TEST(WatchHost, ProbesEveryFiveSecondsUntilAVerdict) {
  using Answers = std::function<bool(uint64_t elapsed)>;
  using Runs = std::function<std::optional<uint64_t>(uint64_t elapsed)>;
  struct Case {
    const char* name;
    Answers answers;
    Runs runs;
    HealthVerdict::Kind kind;
    std::string message;
    uint64_t at;  // elapsed seconds at the verdict
  } cases[] = {
      {"up from 5 s", [](uint64_t e) { return e >= 5; }, [](uint64_t) { return 4; }, HealthVerdict::Kind::Healthy, "", 95},
      {"answers once at 10 s", [](uint64_t e) { return e == 10; }, [](uint64_t) { return std::nullopt; },
       HealthVerdict::Kind::Restore, kSilent, 55},
      {"never answers", [](uint64_t) { return false; }, [](uint64_t) { return 2; }, HealthVerdict::Kind::Restore, kNeverUp,
       120},
      {"crashes three times while answering", [](uint64_t) { return true; },
       [](uint64_t e) { return e == 0 ? 10 : 10 + e / 10; }, HealthVerdict::Kind::Restore, kCrashed3, 30},
      {"run count going down counts as none", [](uint64_t) { return true; },
       [](uint64_t e) { return e == 0 ? 50 : 1; }, HealthVerdict::Kind::Healthy, "", 95},
      {"no starting count: the count itself", [](uint64_t) { return true; },
       [](uint64_t e) -> std::optional<uint64_t> {
         if (e == 0) return std::nullopt;
         return e >= 20 ? 3 : 0;
       },
       HealthVerdict::Kind::Restore, kCrashed3, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTime time;
    int64_t start = time.ms->load();
    UpdaterHooks hooks;
    time.install(hooks);
    std::vector<uint16_t> ports;
    hooks.hostAnswers = [&](uint16_t port) {
      ports.push_back(port);
      return c.answers(time.seconds(start));
    };
    hooks.hostRuns = [&] { return c.runs(time.seconds(start)); };
    HealthVerdict v = watchHost(hooks, 7712);
    EXPECT_EQ(v.kind, c.kind);
    EXPECT_EQ(v.message, c.message);
    EXPECT_EQ(time.seconds(start), c.at);
    EXPECT_EQ(ports.size(), c.at / 5);
    EXPECT_EQ(ports.front(), 7712);
  }
}

TEST(WatchHost, UsesTheMonotonicClockNotTheSleepsItAsked) {
  // A machine that oversleeps: each 5-s sleep takes 7 s.
  FakeTime time;
  int64_t start = time.ms->load();
  UpdaterHooks hooks;
  time.install(hooks);
  auto now = time.ms;
  hooks.sleep = [now](std::chrono::milliseconds d) { *now += d.count() + 2000; };
  HealthVerdict v = watchHost(hooks, 1);
  EXPECT_EQ(v.message, kNeverUp);
  EXPECT_EQ(time.seconds(start), 126u);
}

class Restore : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::makeApp(dir / "Applications/Zelk.app", "0.1.35");
    testing::makeApp(dir / "build/Zelk.app", "0.1.34");
    ASSERT_EQ(copyTree(dir / "build/Zelk.app", backup), std::nullopt);
    newApp = testing::listTree(app);
    oldApp = testing::listTree(backup);
  }
  ScratchFolder dir;
  fs::path app = dir / "Applications/Zelk.app";
  fs::path backup = dir / "state/app-backup/Zelk-0.1.34.app";
  std::vector<std::string> newApp, oldApp;
};

TEST_F(Restore, PutsTheBackupBackAndLeavesNoFailedCopy) {
  dir.write("Applications/Zelk.app.failed/stale", "from an earlier rollback");
  ASSERT_EQ(restoreApp(backup, app), std::nullopt);
  EXPECT_EQ(testing::listTree(app), oldApp);
  EXPECT_FALSE(fs::exists(dir / "Applications/Zelk.app.failed"));
  EXPECT_EQ(testing::listTree(backup), oldApp);
}

TEST_F(Restore, MissingBackupLeavesTheAppAlone) {
  EXPECT_EQ(restoreApp(dir / "state/app-backup/none.app", app),
            "no backup at " + (dir / "state/app-backup/none.app").string());
  EXPECT_EQ(testing::listTree(app), newApp);
}

TEST_F(Restore, CopyThatFailsKeepsTheRunningVersionWhole) {
  ::mkfifo((backup / "Contents/pipe").c_str(), 0600);
  EXPECT_EQ(restoreApp(backup, app), "couldn't copy the backup back");
  EXPECT_EQ(testing::listTree(app), newApp);
  EXPECT_FALSE(fs::exists(dir / "Applications/Zelk.app.failed"));
}

// The watchdog's work and the start-up decision, against real files and a fake shell.
class Watchdog : public Restore {
 protected:
  void SetUp() override {
    Restore::SetUp();
    config.bundle = app / "Contents/Resources/app";
    config.stateDir = dir / "state";
    config.live = true;
  }
  App& makeApp(const std::string& version) {
    appHandle = std::make_unique<App>(config, shell);
    hooks = std::make_shared<UpdaterHooks>();
    hooks->version = version;
    time.install(*hooks);
    hooks->daemonPort = [](const Config&) { return uint16_t{7713}; };
    hooks->hostAnswers = [this](uint16_t) { return hostUp.load(); };
    endings.install(*hooks);
    appHandle->setUpdaterHooks(hooks);
    return *appHandle;
  }
  std::vector<std::string> taken() { return endings.taken(); }
  PendingApply record() const { return {"0.1.34", "0.1.35", backup.string(), app.string(), "2026-12-14T12:00:00Z"}; }

  Config config;
  testing::FakeShell shell;
  std::unique_ptr<App> appHandle;
  std::shared_ptr<UpdaterHooks> hooks;
  FakeTime time;
  std::atomic<bool> hostUp{true};
  testing::EndingLog endings;
};

TEST_F(Watchdog, HealthyHostKeepsTheUpdateAndTellsTheHost) {
  App& a = makeApp("0.1.35");
  TrayEvent earlier{"failed", "0.1.33", "0.1.34", "x"};
  saveAppUpdate(config.stateDir, {record(), {earlier}});
  watchInstall(a, *hooks, 7713, record());
  AppUpdateFile file = loadAppUpdate(config.stateDir);
  EXPECT_EQ(file.pending, std::nullopt);
  EXPECT_EQ(file.events,
            (std::vector<TrayEvent>{earlier, {"applied", "0.1.34", "0.1.35", "the host came up healthy"}}));
  EXPECT_EQ(testing::listTree(app), newApp);
  EXPECT_TRUE(taken().empty());
  EXPECT_TRUE(shell.exits().empty());
}

TEST_F(Watchdog, HostThatNeverComesUpRollsBackAndHandsOverToThePreviousVersion) {
  hostUp = false;
  App& a = makeApp("0.1.35");
  saveAppUpdate(config.stateDir, {record(), {}});
  watchInstall(a, *hooks, 7713, record());
  AppUpdateFile file = loadAppUpdate(config.stateDir);
  EXPECT_EQ(file.pending, std::nullopt);
  EXPECT_EQ(file.events, (std::vector<TrayEvent>{{"rollback", "0.1.34", "0.1.35", kNeverUp}}));
  EXPECT_EQ(testing::listTree(app), oldApp);
  EXPECT_EQ(taken(), (std::vector<std::string>{"restart host", "relaunch " + app.string(), "quitting"}));
  EXPECT_EQ(shell.exits(), std::vector<int>{0});
}

TEST_F(Watchdog, FailedRestoreKeepsTheNewVersionRunningWithItsEventQueued) {
  hostUp = false;
  fs::remove_all(backup);
  App& a = makeApp("0.1.35");
  saveAppUpdate(config.stateDir, {record(), {}});
  watchInstall(a, *hooks, 7713, record());
  AppUpdateFile file = loadAppUpdate(config.stateDir);
  EXPECT_EQ(file.pending, std::nullopt);
  EXPECT_EQ(file.events.size(), 1u);
  EXPECT_EQ(testing::listTree(app), newApp);
  EXPECT_TRUE(taken().empty());
  EXPECT_TRUE(shell.exits().empty());
}

TEST_F(Watchdog, StartOfTheNewVersionWatchesOnAThreadOfItsOwn) {
  App& a = makeApp("0.1.35");
  saveAppUpdate(config.stateDir, {record(), {}});
  healthWatch(a);
  testing::eventually([&] { return !loadAppUpdate(config.stateDir).pending; });
  AppUpdateFile file = loadAppUpdate(config.stateDir);
  EXPECT_EQ(file.pending, std::nullopt);
  ASSERT_EQ(file.events.size(), 1u);
  EXPECT_EQ(file.events[0].kind, "applied");
}

TEST_F(Watchdog, StartOfThePreviousVersionReportsThatTheNewOneDidNotStart) {
  TrayEvent didNotStart{"rollback", "0.1.34", "0.1.35", "the new version didn't start"};
  TrayEvent otherRollback{"rollback", "0.1.34", "0.1.36", "x"};
  struct Case {
    const char* name;
    std::vector<TrayEvent> queued;
    std::vector<TrayEvent> after;
  } cases[] = {
      {"nothing queued", {}, {didNotStart}},
      {"already queued for that version", {{"rollback", "0.1.34", "0.1.35", kSilent}},
       {{"rollback", "0.1.34", "0.1.35", kSilent}}},
      {"queued for another version", {otherRollback}, {otherRollback, didNotStart}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    App& a = makeApp("0.1.34");
    saveAppUpdate(config.stateDir, {record(), c.queued});
    healthWatch(a);
    EXPECT_EQ(loadAppUpdate(config.stateDir), (AppUpdateFile{std::nullopt, c.after}));
  }
  EXPECT_TRUE(taken().empty());
}

TEST_F(Watchdog, RecordNamingNeitherVersionOrNoRecordIsLeftAlone) {
  App& a = makeApp("0.1.40");
  std::string text = appUpdateText({record(), {}});
  dir.write("state/app-update.json", text);
  healthWatch(a);
  EXPECT_EQ(testing::readFile(config.stateDir / "app-update.json"), text);
  fs::remove(config.stateDir / "app-update.json");
  healthWatch(a);
  EXPECT_FALSE(fs::exists(config.stateDir / "app-update.json"));
}

}  // namespace
}  // namespace zelk::updates
