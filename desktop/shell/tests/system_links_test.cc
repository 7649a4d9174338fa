#include "platform/system_links.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/scratch_folder.h"

namespace zelk {
namespace {

using testing::ScratchFolder;

TEST(ProgramsIn, FindsOnlyExecutableFilesInTheListedFolders) {
  ScratchFolder first, second;
  first.write("baobab", "not a program");  // readable, not executable
  std::filesystem::create_directories(first / "filelight");
  const auto baobab = second.script("baobab", "exit 0");
  const auto find = programsIn("::" + first.path().string() + ":/nonexistent:" + second.path().string());
  EXPECT_EQ(find("baobab"), baobab.string());
  EXPECT_EQ(find("filelight"), std::nullopt);
  EXPECT_EQ(find("qdirstat"), std::nullopt);
  EXPECT_EQ(programsIn("")("sh"), std::nullopt);
}

TEST(LinuxTarget, PanesAreKnownByTheirNameInAnyCase) {
  const ProgramLookup nothing = [](const std::string&) { return std::optional<std::string>(); };
  const ProgramLookup everything = [](const std::string& name) { return std::optional<std::string>("/usr/bin/" + name); };
  auto storage = linuxTarget("x-apple.systempreferences:com.apple.STORAGE-Settings.extension", "/home/u", nothing);
  ASSERT_TRUE(storage);
  EXPECT_EQ(storage->open, "/home/u");
  auto vpn = linuxTarget("x-apple.systempreferences:com.apple.preference.VPN", "/home/u", everything);
  ASSERT_TRUE(vpn);
  EXPECT_EQ(vpn->run, (std::vector<std::string>{"/usr/bin/gnome-control-center", "network"}));
  EXPECT_EQ(vpn->what, "the network settings");
  auto qdirstat = linuxTarget("x-apple.systempreferences:com.apple.settings.Storage", "",
                              [](const std::string& name) {
                                return name == "qdirstat" ? std::optional<std::string>("/bin/qdirstat") : std::nullopt;
                              });
  ASSERT_TRUE(qdirstat);
  EXPECT_EQ(qdirstat->run, (std::vector<std::string>{"/bin/qdirstat", "/"})) << "no home: the whole disk";
  EXPECT_EQ(linuxTarget("https://example.com/storage", "/home/u", everything), std::nullopt);
}

}  // namespace
}  // namespace zelk
