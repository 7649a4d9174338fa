/*
 * Checks openRegularFile against a temporary folder that holds a plain file, a symbolic link to
 * it, a FIFO, a subfolder and a link to that subfolder. It must open and stat the plain file. It
 * must accept an earlier stat only while that stat still matches the file at the path. Every other
 * kind of path must be refused.
 */
#include "base/safe_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "tests/support/fixture_db.h"

namespace messagesd {
namespace {

TEST(SafeFileTest, OpensOnlyTheRegularFileThatWasChecked) {
  testing::TempDir dir;
  std::string file = dir.file("a.txt");
  std::ofstream(file) << "hello";
  std::string other = dir.file("b.txt");
  std::ofstream(other) << "other";
  ASSERT_EQ(symlink(file.c_str(), dir.file("link.txt").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);
  std::ofstream(dir.file("sub/c.txt")) << "c";
  ASSERT_EQ(symlink(dir.file("sub").c_str(), dir.file("sublink").c_str()), 0);

  // Opened by path alone, the result carries both the descriptor and its stat: "hello" gives 5
  // bytes read and an st_size of 5.
  auto opened = openRegularFile(file);
  ASSERT_TRUE(opened);
  char buf[16] = {};
  EXPECT_EQ(read(opened->fd.get(), buf, sizeof buf), 5);
  EXPECT_EQ(opened->info.st_size, 5);

  struct stat checked;
  ASSERT_EQ(stat(file.c_str(), &checked), 0);
  EXPECT_TRUE(openRegularFile(file, &checked));
  // The file at the path is no longer the one that was checked (swapped after the check).
  EXPECT_FALSE(openRegularFile(other, &checked));

  struct Case { const char* name; std::string path; } refused[] = {
      {"link as last component", dir.file("link.txt")},
      {"FIFO (must not hang)", dir.file("fifo")},
      {"folder", dir.file("sub")},
      {"link inside the path", dir.file("sublink/c.txt")},
      {"missing", dir.file("none")},
  };
  // Each refusal must come back at once, without blocking; the FIFO case would hang on a plain
  // open with no writer.
  for (const auto& c : refused) EXPECT_FALSE(openRegularFile(c.path)) << c.name;
}

}  // namespace
}  // namespace messagesd
