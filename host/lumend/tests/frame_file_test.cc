#include "app/frame_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "tests/temp_folder.h"

namespace lumend {
namespace {

using testing::ScopedEnv;
using testing::TempFolder;

std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class MappedFrameTest : public ::testing::Test {
 protected:
  std::unique_ptr<MappedFrame> make(size_t bytes) {
    auto made = MappedFrame::create(bytes);
    if (auto* error = std::get_if<SourceError>(&made)) {
      ADD_FAILURE() << error->description;
      return nullptr;
    }
    return std::move(std::get<std::unique_ptr<MappedFrame>>(made));
  }
  std::filesystem::path expectedPath() const {
    return tmp_.path() / ("lumend-" + std::to_string(::getpid()) + ".rgba");
  }

  TempFolder tmp_;
  ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string() + "/"};
};

TEST_F(MappedFrameTest, CreatesAPrivateFileOfTheSizeInTmpdir) {
  auto frame = make(4096 * 3);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->path(), expectedPath().string());
  EXPECT_EQ(frame->url(), "file://" + expectedPath().string());
  struct stat st;
  ASSERT_EQ(::lstat(frame->path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 4096 * 3);

  // Another writer of the file (the emulator) is seen through the mapping.
  std::ofstream(frame->path(), std::ios::in | std::ios::out | std::ios::binary) << "RGBA";
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(frame->base()), 4), "RGBA");
}

TEST_F(MappedFrameTest, RemovingTheFileKeepsTheMapping) {
  auto frame = make(64);
  ASSERT_TRUE(frame);
  frame->base()[63] = 7;
  frame->removeFile();
  EXPECT_FALSE(std::filesystem::exists(expectedPath()));
  EXPECT_EQ(frame->base()[63], 7);
  frame->base()[0] = 1;
  frame.reset();
  EXPECT_FALSE(std::filesystem::exists(expectedPath()));
}

// The emulator may cut the file short by its path while lumend reads it.
TEST_F(MappedFrameTest, FileCutShortByItsPathReadsAsZerosAndSaysSo) {
  auto frame = make(4096 * 4);
  ASSERT_TRUE(frame);
  std::memset(frame->base(), 'x', 4096 * 4);
  EXPECT_FALSE(frame->readFailed());
  ASSERT_EQ(::truncate(frame->path().c_str(), 4096), 0);

  EXPECT_EQ(frame->base()[4096 * 4 - 1], 0);
  EXPECT_TRUE(frame->readFailed());
  EXPECT_TRUE(frame->guard()->failed());
  EXPECT_EQ(frame->base()[0], 0) << "the whole mapping reads as zeros from then on";
  frame.reset();
  EXPECT_FALSE(std::filesystem::exists(expectedPath()));
}

TEST_F(MappedFrameTest, DestructionRemovesTheFile) {
  make(64).reset();
  EXPECT_FALSE(std::filesystem::exists(expectedPath()));
}

TEST_F(MappedFrameTest, StaleFileIsReplaced) {
  std::ofstream(expectedPath()) << "left over from an earlier process";
  ::chmod(expectedPath().c_str(), 0666);
  auto frame = make(16);
  ASSERT_TRUE(frame);
  struct stat st;
  ASSERT_EQ(::stat(frame->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 16);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(MappedFrameTest, PlantedLinkDoesNotRedirectTheFile) {
  const auto victim = tmp_.path() / "victim";
  std::ofstream(victim) << "precious";
  ::chmod(victim.c_str(), 0644);
  std::filesystem::create_symlink(victim, expectedPath());

  auto frame = make(4096);
  ASSERT_TRUE(frame);
  std::memset(frame->base(), 'x', 4096);
  struct stat st;
  ASSERT_EQ(::lstat(expectedPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(readAll(victim), "precious");
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(MappedFrameTest, UncreatableFileIsCodeOne) {
  ScopedEnv missing("TMPDIR", (tmp_.path() / "missing").string());
  auto made = MappedFrame::create(16);
  ASSERT_TRUE(std::holds_alternative<SourceError>(made));
  EXPECT_EQ(std::get<SourceError>(made).description,
            "Error Domain=lumend Code=1 \"can't create " + (tmp_.path() / "missing").string() +
                "/lumend-" + std::to_string(::getpid()) + ".rgba\"");
}

TEST(TemporaryFolder, FallsBackToTmp) {
  ScopedEnv empty("TMPDIR", "");
  EXPECT_EQ(temporaryFolder(), "/tmp");
}

TEST(MappedFrameDeathTest, OrderlyExitsRemoveTheFile) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child re-runs this test from the start; it takes the parent's folder from the
  // environment instead of making its own.
  std::optional<TempFolder> own;
  std::string folder;
  if (const char* given = std::getenv("LUMEND_EXIT_TEST_TMPDIR")) {
    folder = given;
  } else {
    own.emplace();
    folder = own->path().string();
  }
  ScopedEnv handOff("LUMEND_EXIT_TEST_TMPDIR", folder);
  ScopedEnv tmpdir("TMPDIR", folder);
  for (const bool quick : {false, true}) {
    EXPECT_EXIT(
        {
          auto made = MappedFrame::create(4096);
          if (!std::holds_alternative<std::unique_ptr<MappedFrame>>(made)) std::_Exit(3);
          // Ended from elsewhere while the frame is in use: the object is never destroyed.
          auto* leaked = std::get<std::unique_ptr<MappedFrame>>(made).release();
          if (!std::filesystem::exists(leaked->path())) std::_Exit(4);
          if (quick) {
            removeFrameFileAtExit();
            _exit(0);
          }
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "")
        << (quick ? "_exit" : "std::exit");
    if (own) {
      EXPECT_TRUE(std::filesystem::is_empty(folder)) << (quick ? "_exit" : "std::exit");
    }
  }
}

}  // namespace
}  // namespace lumend
