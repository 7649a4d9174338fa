#include "updates/post_update.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <thread>

#include "app_handle.h"
#include "config.h"
#include "support/eventually.h"
#include "support/fake_shell.h"
#include "support/recording_program.h"
#include "support/scratch_folder.h"
#include "support/update_fixtures.h"
#include "updates/records.h"
#include "updates/updater_hooks.h"

namespace zelk::updates {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScratchFolder;

// A fake `cv`: `status --busy` exits with the next code of busy-exits (the last one repeats);
// `setup` exits with setup-exit. Each run appends its arguments (and, for setup, PATH) to record.
class PostUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    config.bundle = dir / "Zelk.app/Contents/Resources/app";
    config.cvBin = (dir / "cv").string();
    config.stateDir = dir / "state";
    config.live = true;
    std::string d = dir.path().string();
    dir.script("cv",
                          "cd '" + d + "'\n"
                          "case \"$1\" in\n"
                          "status) echo \"$*\" >> record\n"
                          "  n=$(grep -c '^status' record); code=$(sed -n \"${n}p\" busy-exits)\n"
                          "  [ -n \"$code\" ] || code=$(tail -n 1 busy-exits); exit $code;;\n"
                          "setup) echo \"$* PATH=$PATH\" >> record; exit $(cat setup-exit);;\n"
                          "esac\nexit 9");
    busyExits({0});
    dir.write("setup-exit", "0");
    dir.write("LaunchAgents/com.corvane.host.plist", "<plist/>");
  }

  void busyExits(std::initializer_list<int> codes) {
    std::ostringstream text;
    for (int code : codes) text << code << "\n";
    dir.write("busy-exits", text.str());
  }

  App& makeApp() {
    app = std::make_unique<App>(config, shell);
    auto hooks = std::make_shared<UpdaterHooks>();
    hooks->version = "0.1.35";
    fs::path agents = dir / "LaunchAgents";
    hooks->launchAgent = [agents](const std::string& label) { return agents / (label + ".plist"); };
    hooks->guiPath = [] { return std::string("/gui/bin:") + std::getenv("PATH"); };
    auto slept = sleeps;
    hooks->sleep = [slept](std::chrono::milliseconds d) {
      if (d == 60s) ++*slept;
    };
    app->setUpdaterHooks(hooks);
    return *app;
  }

  std::vector<std::string> record() {
    std::vector<std::string> lines;
    std::istringstream in(testing::readFile(dir / "record"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Waits until the fake cv has been asked to set up.
  void waitForSetup() {
    EXPECT_TRUE(testing::eventually([&] {
      auto lines = record();
      return !lines.empty() && lines.back().rfind("setup", 0) == 0;
    })) << "no setup run";
  }
  // The recorded version once it is 0.1.35, or what it is when waiting gives up.
  std::optional<std::string> lastVersionSoon() {
    testing::eventually([&] { return loadSettings(config.stateDir).lastVersion == "0.1.35"; });
    return loadSettings(config.stateDir).lastVersion;
  }

  ScratchFolder dir;
  Config config;
  testing::FakeShell shell;
  std::unique_ptr<App> app;
  std::shared_ptr<std::atomic<int>> sleeps = std::make_shared<std::atomic<int>>(0);
};

TEST_F(PostUpdate, WaitsForAFreeHostRunsTheSetupOnceAndRecordsTheVersion) {
  saveSettings(config.stateDir, {Channel::Beta, "0.1.34"});
  busyExits({1, 2, 0});
  postUpdate(makeApp());
  waitForSetup();
  EXPECT_EQ(lastVersionSoon(), "0.1.35");
  EXPECT_EQ(loadSettings(config.stateDir).channel, Channel::Beta);
  EXPECT_EQ(record(), (std::vector<std::string>{
                          "status --busy", "status --busy", "status --busy",
                          "setup --apply --json --only services --only host-runtime PATH=/gui/bin:" +
                              std::string(std::getenv("PATH"))}));
  EXPECT_EQ(sleeps->load(), 2);
}

TEST_F(PostUpdate, AnswerThreeCountsAsFree) {
  busyExits({3});
  postUpdate(makeApp());
  waitForSetup();
  EXPECT_EQ(lastVersionSoon(), "0.1.35");
  EXPECT_EQ(record().size(), 2u);
  EXPECT_EQ(sleeps->load(), 0);
}

TEST_F(PostUpdate, FailedSetupLeavesTheVersionForTheNextStart) {
  dir.write("setup-exit", "1");
  postUpdate(makeApp());
  waitForSetup();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(loadSettings(config.stateDir).lastVersion, std::nullopt);
  EXPECT_EQ(record().size(), 2u);
}

TEST_F(PostUpdate, HostBusyForSixHoursGivesUpWithoutTheSetup) {
  config.cvBin = "/bin/false";  // busy at every one of the 360 checks, and quick to run
  postUpdate(makeApp());
  // 360 runs of the tool take a while on a busy machine.
  ASSERT_TRUE(testing::eventually([&] { return sleeps->load() >= 360; }, 5 * testing::kPatience));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sleeps->load(), 360);
  EXPECT_EQ(loadSettings(config.stateDir).lastVersion, std::nullopt);
}

TEST_F(PostUpdate, NoHostSetUpRecordsTheVersionAtOnceWithoutRunningAnything) {
  fs::remove(dir / "LaunchAgents/com.corvane.host.plist");
  saveSettings(config.stateDir, {Channel::Beta, std::nullopt});
  postUpdate(makeApp());
  EXPECT_EQ(loadSettings(config.stateDir), (Settings{Channel::Beta, "0.1.35"}));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(record().empty());
}

TEST_F(PostUpdate, DoesNothingForTheRecordedVersionAPreviewOrACopyOutsideItsBundle) {
  struct Case {
    const char* name;
    bool bundled, live;
    std::optional<std::string> lastVersion;
  } cases[] = {
      {"version already done", true, true, "0.1.35"},
      {"preview", true, false, std::nullopt},
      {"outside its bundle", false, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(config.stateDir);
    if (c.lastVersion) saveSettings(config.stateDir, {Channel::Stable, c.lastVersion});
    std::string before = testing::readFile(config.stateDir / "updates.json");
    config.live = c.live;
    if (c.bundled) config.bundle = dir / "Zelk.app/Contents/Resources/app";
    else config.bundle.reset();
    postUpdate(makeApp());
    fs::remove(dir / "LaunchAgents/com.corvane.host.plist");  // would also record at once
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(testing::readFile(config.stateDir / "updates.json"), before);
    EXPECT_TRUE(record().empty());
    dir.write("LaunchAgents/com.corvane.host.plist", "<plist/>");
  }
}

TEST(PostUpdateArgs, AreTheTwoSetupSteps) {
  EXPECT_EQ(postUpdateArgs(),
            (std::vector<std::string>{"setup", "--apply", "--json", "--only", "services", "--only", "host-runtime"}));
}

}  // namespace
}  // namespace zelk::updates
