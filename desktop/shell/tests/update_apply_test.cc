#include "updates/apply.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "config.h"
#include "platform/process.h"
#include "support/eventually.h"
#include "support/recording_program.h"
#include "support/scratch_folder.h"
#include "support/update_fixtures.h"
#include "updates/copy_tree.h"

namespace zelk::updates {
namespace {

namespace fs = std::filesystem;
using testing::ScratchFolder;

TEST(BusyNow, ReadsHowTheToolEnded) {
  struct Case {
    std::string script;
    Busy::State state;
    std::string text;
  } cases[] = {
      {"exit 0", Busy::State::Idle, ""},
      {"printf '  uploading a file  \\r\\nsecond line\\n'; exit 1", Busy::State::Busy, "uploading a file"},
      {"exit 1", Busy::State::Busy, "busy"},
      {"echo; exit 1", Busy::State::Busy, ""},
      {"echo maybe; exit 3", Busy::State::Exit3, ""},
      {"echo ' odd '; exit 2", Busy::State::Unknown, "odd"},
      {"kill -KILL $$", Busy::State::Unknown, ""},
  };
  ScratchFolder dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    dir.script("cv", c.script);
    Busy busy = busyNow((dir / "cv").string());
    EXPECT_EQ(busy.state, c.state);
    EXPECT_EQ(busy.text, c.text);
  }
}

TEST(BusyNow, AsksStatusBusyWithTheAppsOwnPath) {
  ScratchFolder dir;
  dir.script("cv", "echo \"$*\" > '" + (dir / "args").string() + "'\nprintf '%s' \"$PATH\"; exit 1");
  Busy busy = busyNow((dir / "cv").string());
  EXPECT_EQ(testing::readFile(dir / "args"), "status --busy\n");
  EXPECT_EQ(busy.text, std::getenv("PATH"));
}

TEST(BusyNow, ToolThatCannotStartIsUnknownWithTheSystemText) {
  ScratchFolder dir;
  EXPECT_EQ(busyNow((dir / "missing").string()).text, "No such file or directory (os error 2)");
  dir.write("plain", "exit 0\n");
  Busy notExecutable = busyNow((dir / "plain").string());
  EXPECT_EQ(notExecutable.state, Busy::State::Unknown);
  EXPECT_EQ(notExecutable.text, "Permission denied (os error 13)");
}

TEST(CopyTree, KeepsLinksModesAndContents) {
  ScratchFolder dir;
  testing::makeApp(dir / "Zelk.app", "0.1.34");
  ::mkfifo((dir / "x").c_str(), 0600);  // beside the app, not in it
  ASSERT_EQ(copyTree(dir / "Zelk.app", dir / "backup/Zelk-0.1.34.app"), std::nullopt);
  std::vector<std::string> original = testing::listTree(dir / "Zelk.app");
  EXPECT_EQ(testing::listTree(dir / "backup/Zelk-0.1.34.app"), original);
  // Spot checks of what the listing must show.
  EXPECT_NE(std::find(original.begin(), original.end(), "Contents/payload link 0777 Resources/app"), original.end());
  EXPECT_NE(std::find(original.begin(), original.end(), "Contents/Frameworks dir 0500"), original.end());
}

TEST(CopyTree, MergesIntoAnExistingFolderAndRefusesWhatItCannotCopy) {
  ScratchFolder dir;
  testing::makeApp(dir / "a", "1");
  dir.write("b/Contents/Resources/app/version", "old");
  dir.write("b/extra", "kept");
  ASSERT_EQ(copyTree(dir / "a", dir / "b"), std::nullopt);
  EXPECT_EQ(testing::readFile(dir / "b/Contents/Resources/app/version"), "1");
  EXPECT_EQ(testing::readFile(dir / "b/extra"), "kept");

  ::mkfifo((dir / "a/pipe").c_str(), 0600);
  EXPECT_EQ(copyTree(dir / "a", dir / "c"), (dir / "a/pipe").string() + ": not a file, folder or link");
  EXPECT_EQ(copyTree(dir / "none", dir / "d"), (dir / "none").string() + ": No such file or directory (os error 2)");
}

TEST(InstalledApp, IsTheFolderAboveThePayload) {
  Config config;
  EXPECT_EQ(installedApp(config), std::nullopt);
  config.bundle = "/opt/Zelk.app/Contents/Resources/app";
  EXPECT_EQ(installedApp(config), fs::path("/opt/Zelk.app"));
  config.bundle = "/opt/Zelk.app/Contents/Resources/app/";
  EXPECT_EQ(installedApp(config), fs::path("/opt/Zelk.app"));
  config.bundle = "/opt/elsewhere/app";
  EXPECT_EQ(installedApp(config), std::nullopt);
}

class InstallApp : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::makeApp(dir / "Applications/Zelk.app", "0.1.34");
    before = testing::listTree(dir / "Applications/Zelk.app");
  }
  std::vector<std::string> parentEntries() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir / "Applications")) names.push_back(entry.path().filename());
    return names;
  }
  ScratchFolder dir;
  std::vector<std::string> before;
};

TEST_F(InstallApp, PutsTheNewAppInPlaceWithItsLinksAndModes) {
  testing::makeApp(dir / "build/Zelk.app", "0.1.35");
  dir.write("build/Zelk.app/Contents/Resources/app/new-only", "n");
  std::vector<uint8_t> archive = testing::tarOf(dir / "build", "Zelk.app");
  ASSERT_EQ(installApp(archive, dir / "Applications/Zelk.app"), std::nullopt);
  EXPECT_EQ(testing::listTree(dir / "Applications/Zelk.app"), testing::listTree(dir / "build/Zelk.app"));
  EXPECT_EQ(parentEntries(), std::vector<std::string>{"Zelk.app"});
}

TEST_F(InstallApp, FailureLeavesTheRunningAppAsItWas) {
  dir.write("build/readme", "no app here");
  dir.write("build/File.app", "not a folder");
  struct Case {
    std::vector<uint8_t> archive;
    std::string error;
  } cases[] = {
      {testing::bytesOf("not a tar at all"), "couldn't unpack the update"},
      {testing::tarOf(dir / "build", "readme"), "the update has no .app"},
      {testing::tarOf(dir / "build", "File.app"), "the update has no .app"},  // a file, not an app folder
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(installApp(c.archive, dir / "Applications/Zelk.app"), c.error);
    EXPECT_EQ(testing::listTree(dir / "Applications/Zelk.app"), before);
    EXPECT_EQ(parentEntries(), std::vector<std::string>{"Zelk.app"});
  }
  fs::path gone = dir / "Applications/Gone.app";
  EXPECT_EQ(installApp(testing::bytesOf("x"), gone), "no app at " + gone.string());
}

TEST(RelaunchApp, StartsTheNewProgramInTheBackgroundOnlyAfterTheOldProcessEnded) {
  ScratchFolder dir;
  std::string error;
  auto old = Child::spawn({{"/bin/sleep", "0.3"}, std::nullopt, Stream::Null, Stream::Null, Stream::Null}, &error);
  ASSERT_TRUE(old);
  fs::path self = fs::read_symlink("/proc/self/exe");
  fs::path record = dir / "record";
  dir.script("Zelk.app/Contents/MacOS/" + self.filename().string(),
                        "if kill -0 " + std::to_string(old->pid()) + " 2>/dev/null; then echo early; fi > '" +
                            record.string() + ".tmp'\necho \"$*\" >> '" + record.string() +
                            ".tmp'\nmv '" + record.string() + ".tmp' '" + record.string() + "'");
  ASSERT_EQ(relaunchApp(dir / "Zelk.app", old->pid()), std::nullopt);
  old->wait();
  testing::eventually([&] { return fs::exists(record); });
  EXPECT_EQ(testing::readFile(record), "--background\n");
}

TEST(ProgramFileName, IsTheProgramsOwnNameAlsoOnceItsFileIsGone) {
  // An install or a rollback removes the files of the app that is running.
  ScratchFolder dir;
  fs::path program = dir / "Zelk.app/Contents/MacOS/zelk-desktop";
  fs::create_directories(program.parent_path());
  fs::copy_file("/bin/sleep", program);
  std::string error;
  auto running = Child::spawn({{program.string(), "30"}, std::nullopt, Stream::Null, Stream::Null, Stream::Null}, &error);
  ASSERT_TRUE(running) << error;
  fs::path link = "/proc/" + std::to_string(running->pid()) + "/exe";
  EXPECT_EQ(programFileName(link), "zelk-desktop");
  fs::remove_all(dir / "Zelk.app");
  EXPECT_EQ(programFileName(link), "zelk-desktop");
  running->signal(SIGKILL);
  running->wait();

  EXPECT_EQ(programFileName(dir / "no-such-link", &error), std::nullopt);
  EXPECT_EQ(error, "No such file or directory (os error 2)");
}

TEST(RelaunchApp, MissingProgramIsAnError) {
  ScratchFolder dir;
  auto error = relaunchApp(dir / "Zelk.app", ::getpid());
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("No such file or directory (os error 2)"), std::string::npos);
}

}  // namespace
}  // namespace zelk::updates
