#include "platform/file_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "scratch_folder.h"

namespace zelk {
namespace {

using testing::ScratchFolder;

TEST(FileIo, ReadGivesTheBytesOrTheSystemText) {
  ScratchFolder dir;
  std::string bytes("a\0b\xff", 4);
  dir.write("f", bytes);
  EXPECT_EQ(readWholeFile(dir.path() / "f"), bytes);
  struct Case {
    std::string name, error;
  } cases[] = {
      {"missing", "No such file or directory (os error 2)"},
      {"", "Is a directory (os error 21)"},  // the folder itself
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(readWholeFile(dir.path() / c.name, &error), std::nullopt) << c.name;
    EXPECT_EQ(error, c.error);
  }
}

TEST(FileIo, ReplaceLeavesOneWholeFileAndNoLeftovers) {
  ScratchFolder dir;
  auto file = dir.path() / "settings.json";
  ASSERT_TRUE(writeWholeFile(file, std::string(100000, 'x')));
  ASSERT_TRUE(replaceFile(file, "{}\n"));
  EXPECT_EQ(readWholeFile(file), "{}\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  EXPECT_FALSE(replaceFile(dir.path() / "no-such-folder" / "f", "x"));
}

}  // namespace
}  // namespace zelk
