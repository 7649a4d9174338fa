#include "platform/opener.h"

#include <gtest/gtest.h>

#include "support/recording_program.h"

namespace zelk {
namespace {

using testing::RecordingProgram;
using testing::ScratchFolder;
using Calls = std::vector<std::vector<std::string>>;

std::vector<std::string> showItems(const std::string& uri) {
  return {"call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
          "/org/freedesktop/FileManager1", "--method", "org.freedesktop.FileManager1.ShowItems",
          "['" + uri + "']", ""};
}

TEST(Opener, OpenStartsTheOpenerOnTheTarget) {
  ScratchFolder dir;
  RecordingProgram opener(dir.path(), "xdg-open", 4);  // its own failure is never learnt
  EXPECT_EQ(Opener(opener.path(), "/nonexistent/gdbus").open("/tmp/a b"), std::nullopt);
  EXPECT_EQ(opener.waitForCalls(1), (Calls{{"/tmp/a b"}}));
}

TEST(Opener, FileUriEscapesEverythingButUnreservedBytes) {
  EXPECT_EQ(Opener::fileUri("/tmp/a b/it's\"x\\y%.txt"), "file:///tmp/a%20b/it%27s%22x%5Cy%25.txt");
  EXPECT_EQ(Opener::fileUri("/tmp/\xC3\xA9[1],~_-"), "file:///tmp/%C3%A9%5B1%5D%2C~_-");
}

TEST(Opener, RevealAsksTheFileManager) {
  ScratchFolder dir;
  RecordingProgram opener(dir.path(), "xdg-open");
  RecordingProgram gdbus(dir.path(), "gdbus");
  EXPECT_EQ(Opener(opener.path(), gdbus.path()).reveal("/tmp/saved files/a'b.pdf"), std::nullopt);
  EXPECT_EQ(gdbus.waitForCalls(1), (Calls{showItems("file:///tmp/saved%20files/a%27b.pdf")}));
  // Give a wrongly started fallback the time to show itself.
  EXPECT_TRUE(opener.waitForCalls(1, std::chrono::milliseconds(300)).empty());
}

TEST(Opener, RevealOpensTheFolderWhenTheBusCallFails) {
  ScratchFolder dir;
  RecordingProgram opener(dir.path(), "xdg-open");
  RecordingProgram gdbus(dir.path(), "gdbus", 1);
  EXPECT_EQ(Opener(opener.path(), gdbus.path()).reveal("/tmp/saved/a.pdf"), std::nullopt);
  EXPECT_EQ(opener.waitForCalls(1), (Calls{{"/tmp/saved"}}));
  EXPECT_EQ(gdbus.calls().size(), 1u);
}

TEST(Opener, RevealOpensTheFolderWhenTheBusToolIsMissing) {
  ScratchFolder dir;
  RecordingProgram opener(dir.path(), "xdg-open");
  EXPECT_EQ(Opener(opener.path(), "/nonexistent/gdbus").reveal("/tmp/saved/a.pdf"), std::nullopt);
  EXPECT_EQ(opener.waitForCalls(1), (Calls{{"/tmp/saved"}}));
}

TEST(Opener, RevealWithNeitherProgramGivesTheSystemText) {
  EXPECT_EQ(Opener("/nonexistent/xdg-open", "/nonexistent/gdbus").reveal("/tmp/a"),
            std::optional<std::string>("No such file or directory (os error 2)"));
}

}  // namespace
}  // namespace zelk
