// applyUpdate end to end: a fake installed app in a temp folder, a fake `cv` that records its
// arguments, the real backup, install and app-update.json, and recording hooks for the host
// restart, the relaunch and QUITTING.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "app_handle.h"
#include "config.h"
#include "support/fake_shell.h"
#include "support/recording_program.h"
#include "support/scratch_folder.h"
#include "support/update_fixtures.h"
#include "updates/apply.h"
#include "updates/records.h"
#include "updates/updater_hooks.h"
#include "updates/updater_state.h"

namespace zelk::updates {
namespace {

namespace fs = std::filesystem;
using testing::ScratchFolder;

class ApplyUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    config.bundle = testing::makeApp(appDir, "0.1.34");
    config.cvBin = (dir / "cv").string();
    config.stateDir = dir / "state";
    setBusyExit(0);
    testing::makeApp(dir / "build/Zelk.app", "0.1.35");
    newApp = testing::listTree(dir / "build/Zelk.app");
    oldApp = testing::listTree(appDir);
  }

  void setBusyExit(int status) { cv.emplace(dir.path(), "cv", status); }

  App& makeApp() {
    app = std::make_unique<App>(config, shell);
    app->setUpdaterState(std::make_shared<UpdaterState>());
    auto hooks = std::make_shared<UpdaterHooks>();
    hooks->version = "0.1.34";
    hooks->nowIso = [] { return std::string("2026-12-14T12:00:00Z"); };
    endings.install(*hooks, [this] { return relaunchError; });
    app->setUpdaterHooks(hooks);
    return *app;
  }

  void givePending(std::vector<uint8_t> bytes) {
    Pending pending;
    pending.update.version = "0.1.35";
    pending.bytes = std::move(bytes);
    app->updaterState().pending.set(std::move(pending));
  }
  void givePending() { givePending(testing::tarOf(dir / "build", "Zelk.app")); }

  std::vector<std::string> taken() { return endings.taken(); }
  std::vector<std::string> backups() {
    std::vector<std::string> names;
    std::error_code ec;
    fs::path folder = config.stateDir / "app-backup";
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); ++it) {
      names.push_back(it->path().filename());
    }
    return names;
  }

  ScratchFolder dir;
  std::optional<testing::RecordingProgram> cv;
  fs::path appDir = dir / "Applications/Zelk.app";
  Config config;
  testing::FakeShell shell;
  std::unique_ptr<App> app;
  std::vector<std::string> newApp, oldApp;
  std::optional<std::string> relaunchError;
  testing::EndingLog endings;
};

TEST_F(ApplyUpdate, BacksUpRecordsInstallsRestartsTheHostAndHandsOverToTheNewVersion) {
  App& a = makeApp();
  testing::makeApp(config.stateDir / "app-backup/Zelk-0.1.33.app", "0.1.33");  // from an earlier update
  givePending();
  applyUpdate(a, true, false);

  EXPECT_EQ(cv->calls(), (std::vector<std::vector<std::string>>{{"status", "--busy"}}));
  EXPECT_EQ(testing::listTree(appDir), newApp);
  EXPECT_EQ(backups(), std::vector<std::string>{"Zelk-0.1.34.app"});
  EXPECT_EQ(testing::listTree(config.stateDir / "app-backup/Zelk-0.1.34.app"), oldApp);

  AppUpdateFile file = loadAppUpdate(config.stateDir);
  ASSERT_TRUE(file.pending);
  EXPECT_EQ(*file.pending, (PendingApply{"0.1.34", "0.1.35", (config.stateDir / "app-backup/Zelk-0.1.34.app").string(),
                                         appDir.string(), "2026-12-14T12:00:00Z"}));
  EXPECT_TRUE(file.events.empty());

  EXPECT_EQ(taken(), (std::vector<std::string>{"restart host", "relaunch " + appDir.string(), "quitting"}));
  EXPECT_EQ(shell.exits(), std::vector<int>{0});
  EXPECT_EQ(a.updaterState().phase.get(), Phase::installing());
  EXPECT_FALSE(a.updaterState().pending.get());

  // A second apply right after (the host asking too) finds nothing left to install.
  applyUpdate(a, false, true);
  EXPECT_EQ(cv->calls().size(), 2u);
  EXPECT_EQ(taken().size(), 3u);
  EXPECT_EQ(loadAppUpdate(config.stateDir), file);
}

TEST_F(ApplyUpdate, HostIsRestartedUnlessTheMenuAskedAndTheHostAnsweredThree) {
  struct Case {
    int busyExit;  // -1: cv cannot start
    bool fromMenu, fromHost;
    bool restarts;
  } cases[] = {
      {0, true, false, true}, {1, true, false, true},  {3, true, false, false},
      {3, false, true, true}, {-1, true, false, true}, {2, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.busyExit) + (c.fromHost ? " from host" : " from menu"));
    endings.clear();
    if (c.busyExit < 0) fs::remove(config.cvBin);
    else setBusyExit(c.busyExit);
    App& a = makeApp();
    givePending();
    applyUpdate(a, c.fromMenu, c.fromHost);
    auto got = taken();
    EXPECT_EQ(std::count(got.begin(), got.end(), "restart host"), c.restarts ? 1 : 0);
    EXPECT_EQ(got.back(), "quitting");
  }
}

TEST_F(ApplyUpdate, NothingPendingRunsOnlyTheBusyCheck) {
  App& a = makeApp();
  a.updaterState().phase.set(Phase::failed("earlier"));
  applyUpdate(a, true, false);
  applyUpdate(a, false, true);
  EXPECT_EQ(cv->calls(), (std::vector<std::vector<std::string>>{{"status", "--busy"}, {"status", "--busy"}}));
  EXPECT_EQ(a.updaterState().phase.get(), Phase::failed("earlier"));
  EXPECT_FALSE(fs::exists(config.stateDir));
  EXPECT_TRUE(taken().empty());
  EXPECT_TRUE(shell.exits().empty());
}

TEST_F(ApplyUpdate, WithoutACallerABusyHostLeavesThePendingUpdate) {
  for (int busyExit : {1, 2}) {
    setBusyExit(busyExit);
    App& a = makeApp();
    givePending();
    applyUpdate(a, false, false);
    EXPECT_TRUE(a.updaterState().pending.get());
    EXPECT_TRUE(shell.exits().empty());
  }
  setBusyExit(0);
  App& a = makeApp();
  givePending();
  applyUpdate(a, false, false);
  EXPECT_EQ(shell.exits(), std::vector<int>{0});
}

TEST_F(ApplyUpdate, FailedBackupQueuesAnEventAndLeavesAppAndRecordAlone) {
  ::mkfifo((appDir / "Contents/pipe").c_str(), 0600);  // nothing the copy can take
  oldApp = testing::listTree(appDir);
  PendingApply earlier{"0.1.33", "0.1.34", "b", "a", "t"};
  saveAppUpdate(config.stateDir, {earlier, {}});
  App& a = makeApp();
  givePending();
  applyUpdate(a, true, false);

  AppUpdateFile file = loadAppUpdate(config.stateDir);
  EXPECT_EQ(file.pending, earlier);
  EXPECT_EQ(file.events,
            (std::vector<TrayEvent>{{"failed", "0.1.34", "0.1.35", "couldn't copy Zelk.app for the rollback"}}));
  EXPECT_EQ(a.updaterState().phase.get(), Phase::failed("couldn't copy Zelk.app for the rollback"));
  EXPECT_FALSE(a.updaterState().pending.get());
  EXPECT_EQ(testing::listTree(appDir), oldApp);
  EXPECT_TRUE(taken().empty());
  EXPECT_TRUE(shell.exits().empty());
}

TEST_F(ApplyUpdate, FailedInstallClearsTheRecordQueuesAnEventAndKeepsTheRunningApp) {
  App& a = makeApp();
  givePending(testing::bytesOf("not an archive"));
  applyUpdate(a, false, true);

  AppUpdateFile file = loadAppUpdate(config.stateDir);
  EXPECT_EQ(file.pending, std::nullopt);
  EXPECT_EQ(file.events,
            (std::vector<TrayEvent>{{"failed", "0.1.34", "0.1.35", "install failed: couldn't unpack the update"}}));
  EXPECT_EQ(a.updaterState().phase.get(), Phase::failed("couldn't unpack the update"));
  EXPECT_EQ(testing::listTree(appDir), oldApp);
  EXPECT_TRUE(taken().empty());
  EXPECT_TRUE(shell.exits().empty());
}

TEST_F(ApplyUpdate, AppOutsideItsFolderIsNotInstalledOver) {
  config.bundle.reset();
  saveAppUpdate(config.stateDir, {PendingApply{"0.1.33", "0.1.34", "b", "a", "t"}, {}});
  App& a = makeApp();
  givePending();
  applyUpdate(a, true, false);
  // A failed install: no backup, the stale record cleared, the failure queued for the host.
  AppUpdateFile file = loadAppUpdate(config.stateDir);
  EXPECT_EQ(file.pending, std::nullopt);
  ASSERT_EQ(file.events.size(), 1u);
  EXPECT_EQ(file.events[0].kind, "failed");
  EXPECT_EQ(file.events[0].detail.rfind("install failed: ", 0), 0u);
  EXPECT_FALSE(fs::exists(config.stateDir / "app-backup"));
  EXPECT_EQ(a.updaterState().phase.get().tag(), Phase::Tag::Failed);
  EXPECT_TRUE(shell.exits().empty());
}

TEST_F(ApplyUpdate, NewVersionThatCannotStartKeepsThisOneRunning) {
  relaunchError = "no program";
  App& a = makeApp();
  givePending();
  applyUpdate(a, true, false);
  EXPECT_EQ(testing::listTree(appDir), newApp);
  EXPECT_TRUE(shell.exits().empty());
  EXPECT_EQ(a.updaterState().phase.get(), Phase::failed("couldn't start the new version: no program"));
  auto got = taken();
  EXPECT_EQ(std::count(got.begin(), got.end(), "quitting"), 0);
}

}  // namespace
}  // namespace zelk::updates
