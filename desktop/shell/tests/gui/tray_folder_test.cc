// The tray's icon folders in a runtime folder of the test's own: which ones a start removes.
#include "gtk/tray_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/ended_process.h"
#include "support/scratch_folder.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;
using testing::endedProcessId;
using testing::ScratchFolder;

TEST(TrayFolder, AFreshFolderIsPrivateAndNamedAfterItsProcess) {
  ScratchFolder runtime;
  auto folder = makeTrayFolder(runtime.path());
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->parent_path(), runtime.path());
  const std::string name = folder->filename().string(), prefix = "zelk-tray-" + std::to_string(::getpid()) + "-";
  EXPECT_EQ(name.rfind(prefix, 0), 0u) << name;
  EXPECT_EQ(name.size(), prefix.size() + 6) << name;
  EXPECT_EQ(fs::status(*folder).permissions(), fs::perms::owner_all);
  // This process lives: a start beside it leaves the folder alone.
  removeStaleTrayFolders(runtime.path());
  EXPECT_TRUE(fs::is_directory(*folder));
  EXPECT_FALSE(makeTrayFolder(runtime / "missing"));
  removeStaleTrayFolders(runtime / "missing");  // no runtime folder: nothing to do, and no throw
}

TEST(TrayFolder, AStartRemovesOnlyTheFoldersOfEndedProcessesThatAreOurs) {
  ScratchFolder runtime, elsewhere;
  const std::string ended = std::to_string(endedProcessId()), live = std::to_string(::getpid());
  ASSERT_NE(ended, "0");
  const fs::path target = elsewhere / "target";
  elsewhere.write("target/kept.png", "png");

  struct Case {
    std::string name;
    enum Kind { Folder, File, Link } kind;
    bool removed;
  };
  std::vector<Case> cases = {
      {"zelk-tray-" + ended + "-Ab12Cd", Case::Folder, true},
      {"zelk-tray-" + ended + "-000000", Case::Folder, true},
      {"zelk-tray-" + live + "-Ab12Cd", Case::Folder, false},   // a running instance's
      {"zelk-tray-" + ended + "-link01", Case::Link, false},    // a link, and what it points to
      {"zelk-tray-" + ended + "-file01", Case::File, false},    // no folder of ours
      {"zelk-tray-Ab12Cd", Case::Folder, false},                 // no process in the name
      {"zelk-tray-" + ended + "-Ab12C", Case::Folder, false},
      {"zelk-tray-" + ended + "-Ab12Cde", Case::Folder, false},
      {"zelk-tray-" + ended + "-Ab.2Cd", Case::Folder, false},
      {"zelk-tray-0" + ended + "-Ab12Cd", Case::Folder, false},
      {"zelk-tray-99999999999999999999-Ab12Cd", Case::Folder, false},
      {"zelk-tray--Ab12Cd", Case::Folder, false},
      {"other-" + ended + "-Ab12Cd", Case::Folder, false},
  };
  // Another user's folder of the same form: only root can make one.
  if (::geteuid() == 0) cases.push_back({"zelk-tray-" + ended + "-theirs", Case::Folder, false});

  for (const auto& c : cases) {
    const fs::path path = runtime / c.name;
    if (c.kind == Case::Folder) runtime.write(c.name + "/zelk-tray-1-symbolic.svg", "<svg/>");
    if (c.kind == Case::File) runtime.write(c.name, "");
    if (c.kind == Case::Link) fs::create_directory_symlink(target, path);
  }
  if (::geteuid() == 0) {
    const fs::path theirs = runtime / ("zelk-tray-" + ended + "-theirs");
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  }

  removeStaleTrayFolders(runtime.path());
  for (const auto& c : cases)
    EXPECT_EQ(fs::exists(fs::symlink_status(runtime / c.name)), !c.removed) << c.name;
  EXPECT_TRUE(fs::is_regular_file(target / "kept.png"));
}

}  // namespace
}  // namespace zelk
