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

// Long enough for any fake to end; the call returns as soon as it has.
constexpr std::chrono::minutes kPatient{1};

TEST(Opener, OpenStartsTheOpenerOnTheTarget) {
  ScratchFolder dir;
  RecordingProgram opener(dir.path(), "xdg-open");
  EXPECT_EQ(Opener(opener.path(), "/nonexistent/gdbus", kPatient).open("/tmp/a b"), std::nullopt);
  EXPECT_EQ(opener.calls(), (Calls{{"/tmp/a b"}}));
}

TEST(Opener, AnOpenerThatFailsIsReportedInWords) {
  const struct {
    int status;
    const char* error;
  } cases[] = {
      {2, "Couldn't open /tmp/a b: it doesn't exist."},
      {3, "Couldn't open /tmp/a b: no program on this computer opens it."},
      {4, "Couldn't open /tmp/a b: xdg-open ended with status 4."},
  };
  for (const auto& c : cases) {
    ScratchFolder dir;
    RecordingProgram opener(dir.path(), "xdg-open", c.status);
    EXPECT_EQ(Opener(opener.path(), "/nonexistent/gdbus", kPatient).open("/tmp/a b"),
              std::optional<std::string>(c.error));
  }
}

// A handler that keeps the opener busy (a browser started in the foreground) is no failure.
TEST(Opener, AnOpenerStillBusyAfterTheGraceHasOpened) {
  ScratchFolder dir;
  const auto release = dir / "release";
  const auto opener = dir.script("xdg-open", "echo started >> '" + (dir / "log").string() +
                                                 "'\ni=0; while [ ! -e '" + release.string() +
                                                 "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n"
                                                 "echo ended >> '" + (dir / "log").string() + "'\nexit 4\n");
  EXPECT_EQ(Opener(opener, "/nonexistent/gdbus", std::chrono::milliseconds(50)).open("https://example.com/"),
            std::nullopt);
  dir.write("release", "");
  // The fake ends once released and the app reaps it; its scratch folder must outlive it.
  testing::eventually([&] { return testing::readFile(dir / "log") == "started\nended\n"; });
  EXPECT_EQ(testing::readFile(dir / "log"), "started\nended\n");
}

TEST(Opener, RunWatchesTheProgramLikeTheOpener) {
  ScratchFolder dir;
  RecordingProgram settings(dir.path(), "gnome-control-center", 1);
  Opener opener("/nonexistent/xdg-open", "/nonexistent/gdbus", kPatient);
  EXPECT_EQ(opener.run({settings.path().string(), "network"}, "the network settings"),
            std::optional<std::string>("Couldn't open the network settings: gnome-control-center ended with status 1."));
  EXPECT_EQ(settings.calls(), (Calls{{"network"}}));
  EXPECT_EQ(opener.run({(dir / "absent").string()}, "the disk usage"),
            std::optional<std::string>("No such file or directory (os error 2)"));
}

// An opener given only a grace runs the default programs; zero starts them without waiting.
TEST(Opener, AGraceOnlyOpenerRunsTheDefaultPrograms) {
  ScratchFolder dir;
  RecordingProgram opener(dir.path(), "xdg-open");
  Opener::setDefaultPrograms(opener.path(), "/nonexistent/gdbus");
  const auto opened = Opener(std::chrono::milliseconds::zero()).open("/tmp/logs");
  Opener::setDefaultPrograms(Opener::kSystemOpener, Opener::kSystemBus);
  EXPECT_EQ(opened, std::nullopt);
  EXPECT_EQ(opener.waitForCalls(1), (Calls{{"/tmp/logs"}}));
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
