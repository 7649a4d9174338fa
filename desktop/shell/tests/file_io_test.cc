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
  EXPECT_EQ(readWholeFile(dir.path() / "f", kSmallFileMaxBytes), bytes);
  struct Case {
    std::string name, error;
  } cases[] = {
      {"missing", "No such file or directory (os error 2)"},
      {"", "Is a directory (os error 21)"},  // the folder itself
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(readWholeFile(dir.path() / c.name, kSmallFileMaxBytes, &error), std::nullopt) << c.name;
    EXPECT_EQ(error, c.error);
  }
}

TEST(FileIo, ReadTakesOnlyRegularFilesUpToTheCap) {
  ScratchFolder dir;
  constexpr uint64_t kCap = 1000;
  struct Case {
    std::string name;
    std::filesystem::path file;
    std::optional<std::string> error;  // none: read whole
  } cases[] = {
      {"exactly the cap", dir.write("full", std::string(kCap, 'x')), std::nullopt},
      {"one byte over", dir.write("over", std::string(kCap + 1, 'x')), "larger than 1000 bytes"},
      {"far over, without disk", dir.sparse("huge", uint64_t(1) << 40), "larger than 1000 bytes"},
      // A regular file whose size says 0 until it is read.
      {"over, size unknown", "/proc/self/maps", "larger than 1000 bytes"},
      // Neither waits: a FIFO without a writer, a device without an end.
      {"FIFO", dir.fifo("pipe"), "not a regular file"},
      {"endless device", "/dev/zero", "not a regular file"},
      {"empty device", "/dev/null", "not a regular file"},
  };
  for (const auto& c : cases) {
    std::string error;
    auto text = readWholeFile(c.file, kCap, &error);
    if (!c.error) {
      ASSERT_TRUE(text.has_value()) << c.name << ": " << error;
      EXPECT_EQ(text->size(), kCap) << c.name;
    } else {
      EXPECT_EQ(text, std::nullopt) << c.name;
      EXPECT_EQ(error, *c.error) << c.name;
    }
  }
}

TEST(FileIo, ReplaceLeavesOneWholeFileAndNoLeftovers) {
  ScratchFolder dir;
  auto file = dir.path() / "settings.json";
  ASSERT_TRUE(writeWholeFile(file, std::string(100000, 'x')));
  ASSERT_TRUE(replaceFile(file, "{}\n"));
  EXPECT_EQ(readWholeFile(file, kSmallFileMaxBytes), "{}\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  EXPECT_FALSE(replaceFile(dir.path() / "no-such-folder" / "f", "x"));
}

}  // namespace
}  // namespace zelk
