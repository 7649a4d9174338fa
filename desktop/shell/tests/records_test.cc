#include "updates/records.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <thread>

#include "platform/file_io.h"

#include "tests/support/file_text.h"
#include "tests/support/recording_program.h"

namespace zelk::updates {
namespace {
namespace fs = std::filesystem;
using testing::ScratchFolder;

const PendingApply kApply{"0.1.34", "0.1.35", "/data/app-backup/Zelk-0.1.34.app", "/Applications/Zelk.app",
                          "2025-01-31T12:00:00Z"};
const TrayEvent kFailed{"failed", "0.1.34", "0.1.35", "install failed: disk full"};
const TrayEvent kApplied{"applied", "0.1.34", "0.1.35", "the host came up healthy"};

TEST(Settings, FileContentsGiveTheseSettings) {
  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: no file at all
    Settings expected;
  };
  const Case cases[] = {
      {"missing", std::nullopt, {}},
      {"empty", "", {}},
      {"empty object", "{}", {}},
      {"only beta", R"({"channel": "beta"})", {Channel::Beta, std::nullopt}},
      {"both", R"({"lastVersion": "0.1.34", "channel": "beta"})", {Channel::Beta, "0.1.34"}},
      {"unknown key kept apart", R"({"channel": "beta", "extra": [1], "lastVersion": "0.1.30"})",
       {Channel::Beta, "0.1.30"}},
      {"array form", R"(["beta", "0.1.2"])", {Channel::Beta, "0.1.2"}},
      {"capital Beta", R"({"channel": "Beta", "lastVersion": "0.1.34"})", {}},
      {"last version a number", R"({"channel": "beta", "lastVersion": 3})", {}},
      {"key twice", R"({"channel": "beta", "channel": "beta"})", {}},
      {"array too long", R"(["beta", null, 1])", {}},
      {"not json", "channel=beta", {}},
      {"two values", R"({"channel": "beta"} {})", {}},
      {"not utf-8", "{\"channel\": \"beta\", \"lastVersion\": \"\xff\"}", {}},
      {"byte-order mark", "\xEF\xBB\xBF{\"channel\": \"beta\"}", {}},
      {"white space around", "\n  {\"channel\": \"beta\"}  \n", {Channel::Beta, std::nullopt}},
  };
  for (const Case& c : cases) {
    ScratchFolder dir;
    if (c.text) dir.write("updates.json", *c.text);
    EXPECT_EQ(loadSettings(dir.path()), c.expected) << c.name;
  }
}

TEST(Settings, SavedFileIsPrettyWithKeysInOrderAndReadsBack) {
  ScratchFolder dir;
  fs::path data = dir.path() / "deep/data";  // missing parents are made
  saveSettings(data, {Channel::Beta, "0.1.34"});
  EXPECT_EQ(testing::fileText(data / "updates.json"),
            "{\n  \"channel\": \"beta\",\n  \"lastVersion\": \"0.1.34\"\n}\n");
  EXPECT_EQ(loadSettings(data), (Settings{Channel::Beta, "0.1.34"}));
  saveSettings(data, {});
  EXPECT_EQ(testing::fileText(data / "updates.json"),
            "{\n  \"channel\": \"stable\",\n  \"lastVersion\": null\n}\n");
}

TEST(Settings, SaveIntoAnUnwritablePlaceIsSilent) {
  ScratchFolder dir;
  dir.write("file", "x");
  saveSettings(dir.path() / "file", {Channel::Beta, std::nullopt});  // the data folder is a file
  EXPECT_EQ(loadSettings(dir.path() / "file"), Settings{});
}

TEST(AppUpdate, SavedFileHasItsExactPrettyFormAndReadsBack) {
  ScratchFolder dir;
  AppUpdateFile file{kApply, {kFailed, kApplied}};
  saveAppUpdate(dir.path(), file);
  EXPECT_EQ(testing::fileText(dir.path() / "app-update.json"),
            "{\n"
            "  \"pending\": {\n"
            "    \"from\": \"0.1.34\",\n"
            "    \"to\": \"0.1.35\",\n"
            "    \"backup\": \"/data/app-backup/Zelk-0.1.34.app\",\n"
            "    \"app\": \"/Applications/Zelk.app\",\n"
            "    \"at\": \"2025-01-31T12:00:00Z\"\n"
            "  },\n"
            "  \"events\": [\n"
            "    {\n"
            "      \"kind\": \"failed\",\n"
            "      \"from\": \"0.1.34\",\n"
            "      \"to\": \"0.1.35\",\n"
            "      \"detail\": \"install failed: disk full\"\n"
            "    },\n"
            "    {\n"
            "      \"kind\": \"applied\",\n"
            "      \"from\": \"0.1.34\",\n"
            "      \"to\": \"0.1.35\",\n"
            "      \"detail\": \"the host came up healthy\"\n"
            "    }\n"
            "  ]\n"
            "}\n");
  EXPECT_EQ(loadAppUpdate(dir.path()), file);
  EXPECT_FALSE(fs::exists(dir.path() / "app-update.json.tmp"));
}

TEST(AppUpdate, EmptyRecordWritesNullAndAnEmptyArray) {
  ScratchFolder dir;
  saveAppUpdate(dir.path(), {});
  EXPECT_EQ(testing::fileText(dir.path() / "app-update.json"), "{\n  \"pending\": null,\n  \"events\": []\n}\n");
}

TEST(AppUpdate, PathWithInvalidUtf8IsStoredWithReplacementCharacters) {
  ScratchFolder dir;
  PendingApply odd = kApply;
  odd.app = "/Apps/Ze\xff" "lk.app";
  saveAppUpdate(dir.path(), {odd, {}});
  AppUpdateFile read = loadAppUpdate(dir.path());
  ASSERT_TRUE(read.pending.has_value());
  EXPECT_EQ(read.pending->app, "/Apps/Ze\xEF\xBF\xBDlk.app");
}

TEST(AppUpdate, FileContentsGiveThisRecord) {
  struct Case {
    const char* name;
    const char* text;
    AppUpdateFile expected;
  };
  const Case cases[] = {
      {"empty object", "{}", {}},
      {"only events", R"({"events": [{"kind": "failed", "from": "0.1.34", "to": "0.1.35",
                          "detail": "install failed: disk full"}]})",
       {std::nullopt, {kFailed}}},
      {"array forms inside", R"([["0.1.34", "0.1.35", "/data/app-backup/Zelk-0.1.34.app",
                                 "/Applications/Zelk.app", "2025-01-31T12:00:00Z"],
                                [["applied", "0.1.34", "0.1.35", "the host came up healthy"]]])",
       {kApply, {kApplied}}},
      {"event without detail", R"({"pending": null, "events": [{"kind": "failed", "from": "a", "to": "b"}]})", {}},
      {"pending missing a key", R"({"pending": {"from": "a", "to": "b", "backup": "c", "app": "d"}})", {}},
      {"pending of wrong type", R"({"pending": "yes", "events": []})", {}},
      {"events not an array", R"({"pending": null, "events": {}})", {}},
      {"event with a number", R"({"events": [{"kind": 1, "from": "a", "to": "b", "detail": "d"}]})", {}},
      {"key twice in an event", R"({"events": [{"kind": "failed", "kind": "applied", "from": "a",
                                    "to": "b", "detail": "d"}]})", {}},
      {"truncated", R"({"pending": null, "events": [)", {}},
  };
  for (const Case& c : cases) {
    ScratchFolder dir;
    dir.write("app-update.json", c.text);
    EXPECT_EQ(loadAppUpdate(dir.path()), c.expected) << c.name;
  }
}

TEST(AppUpdate, FailedTemporaryWriteLeavesTheOldFile) {
  ScratchFolder dir;
  saveAppUpdate(dir.path(), {kApply, {}});
  std::string before = testing::fileText(dir.path() / "app-update.json");
  fs::create_directory(dir.path() / "app-update.json.tmp");  // the temporary file cannot be written
  saveAppUpdate(dir.path(), {std::nullopt, {kFailed}});
  EXPECT_EQ(testing::fileText(dir.path() / "app-update.json"), before);
}

TEST(AppUpdate, FailedRenameLeavesTheOldFileAndTheTemporaryOne) {
  ScratchFolder dir;
  fs::create_directories(dir.path() / "app-update.json/inside");  // a non-empty folder cannot be replaced
  saveAppUpdate(dir.path(), {std::nullopt, {kFailed}});
  EXPECT_TRUE(fs::is_directory(dir.path() / "app-update.json"));
  EXPECT_EQ(testing::fileText(dir.path() / "app-update.json.tmp"), appUpdateText({std::nullopt, {kFailed}}));
}

TEST(AppUpdate, ConcurrentChangesAreAllKept) {
  ScratchFolder dir;
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; i++) {
    writers.emplace_back([&, i] {
      for (int j = 0; j < 10; j++) {
        changeAppUpdate(dir.path(), [&](AppUpdateFile& file) {
          file.events.push_back({"failed", std::to_string(i), std::to_string(j), "x"});
        });
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(loadAppUpdate(dir.path()).events.size(), 80u);
  changeSettings(dir.path(), [](Settings& s) { s.lastVersion = "0.1.34"; });
  changeSettings(dir.path(), [](Settings& s) { s.channel = Channel::Beta; });
  EXPECT_EQ(loadSettings(dir.path()), (Settings{Channel::Beta, "0.1.34"}));
}

TEST(ReleaseOf, AnyJsonValueOrNone) {
  ScratchFolder dir;
  fs::path app = dir.path() / "Zelk.app";
  EXPECT_FALSE(releaseOf(app).has_value());
  dir.write("Zelk.app/Contents/Resources/app/release.json", R"({"version": "0.1.35", "notes": ["x"]})");
  EXPECT_EQ(releaseOf(app), nlohmann::json::parse(R"({"version": "0.1.35", "notes": ["x"]})"));
  dir.write("Zelk.app/Contents/Resources/app/release.json", "\"just text\"");
  EXPECT_EQ(releaseOf(app), nlohmann::json("just text"));
  dir.write("Zelk.app/Contents/Resources/app/release.json", "{not json");
  EXPECT_FALSE(releaseOf(app).has_value());
}

TEST(DownloadToken, OnlyAStringUnderTheKeyCounts) {
  struct Case {
    const char* text;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {R"({"downloadToken": "tok-123", "other": 1})", "tok-123"},
      {R"({"downloadToken": 5})", std::nullopt},
      {R"({"other": "x"})", std::nullopt},
      {R"(["tok"])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const Case& c : cases) {
    ScratchFolder dir;
    EXPECT_EQ(downloadToken(dir.write("bundle.json", c.text)), c.token) << c.text;
  }
  ScratchFolder dir;
  EXPECT_FALSE(downloadToken(dir.path() / "bundle.json").has_value());
}

TEST(RecordFiles, AFifoADeviceOrAnOversizedFileReadsAsTheDefaultsWithoutWaiting) {
  // Each record file in turn replaced by something that is no small regular file.
  const std::function<void(const ScratchFolder&, const std::string&)> makers[] = {
      [](const ScratchFolder& dir, const std::string& name) { dir.fifo(name); },
      [](const ScratchFolder& dir, const std::string& name) {
        fs::create_directories((dir.path() / name).parent_path());
        fs::create_symlink("/dev/zero", dir.path() / name);
      },
      [](const ScratchFolder& dir, const std::string& name) { dir.sparse(name, kSmallFileMaxBytes + 1); },
  };
  for (const auto& make : makers) {
    ScratchFolder dir;
    make(dir, "updates.json");
    make(dir, "app-update.json");
    make(dir, "bundle.json");
    make(dir, "Zelk.app/Contents/Resources/app/release.json");
    EXPECT_EQ(loadSettings(dir.path()), Settings{});
    AppUpdateFile file = loadAppUpdate(dir.path());
    EXPECT_FALSE(file.pending.has_value());
    EXPECT_TRUE(file.events.empty());
    EXPECT_FALSE(downloadToken(dir.path() / "bundle.json").has_value());
    EXPECT_FALSE(releaseOf(dir.path() / "Zelk.app").has_value());
  }
}

TEST(TrayReply, ValidRepliesAreRead) {
  auto empty = readTrayReply(nlohmann::json::object());
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->checkNow);
  EXPECT_FALSE(empty->apply || empty->channel || empty->mode || empty->usage);
  EXPECT_TRUE(empty->waitingOn.empty());

  auto full = readTrayReply(nlohmann::json::parse(
      R"({"checkNow": true, "apply": "0.1.35", "channel": "beta", "mode": "x",
          "waitingOn": ["a", "b"], "usage": "v=1;q", "other": {}})"));
  ASSERT_TRUE(full.has_value());
  EXPECT_TRUE(full->checkNow);
  EXPECT_EQ(full->apply, "0.1.35");
  EXPECT_EQ(full->channel, Channel::Beta);
  EXPECT_EQ(full->mode, "x");
  EXPECT_EQ(full->waitingOn, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(full->usage, "v=1;q");

  auto nulls = readTrayReply(nlohmann::json::parse(R"({"usage": null, "channel": null, "apply": null})"));
  ASSERT_TRUE(nulls.has_value());
  EXPECT_FALSE(nulls->usage || nulls->channel || nulls->apply);

  auto array = readTrayReply(nlohmann::json::parse(R"([false, null, "stable", null, [], "v=1;"])"));
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(array->channel, Channel::Stable);
  EXPECT_EQ(array->usage, "v=1;");

  // The body is parsed as a JSON value first, so a repeated key counts with its last value.
  auto twice = parseJson(R"({"apply": "0.1.35", "apply": "0.1.36"})", false);
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(readTrayReply(*twice)->apply, "0.1.36");
}

TEST(TrayReply, AValueOfTheWrongTypeMakesTheWholeReplyInvalid) {
  const char* invalid[] = {
      R"({"checkNow": 1})",          R"({"checkNow": null})",
      R"({"waitingOn": "a"})",       R"({"waitingOn": [1]})",
      R"({"channel": "nightly"})",   R"({"channel": "Beta"})",
      R"({"apply": 35})",            R"({"usage": ["v=1;"]})",
      R"([false, null, null, null, [], null, 7])", R"("checkNow")",
  };
  for (const char* text : invalid) {
    EXPECT_FALSE(readTrayReply(nlohmann::json::parse(text)).has_value()) << text;
  }
}

}  // namespace
}  // namespace zelk::updates
