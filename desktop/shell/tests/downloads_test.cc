#include "files/downloads.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_handle.h"
#include "commands/table.h"
#include "files/files.h"
#include "platform/process.h"
#include "support/fake_shell.h"
#include "support/scratch_folder.h"

namespace zelk::files {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeShell;
using testing::readFile;
using testing::ScratchFolder;

std::string toBase64(const std::string& bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

// Points HOME at a fresh folder for the test and puts the old value back afterwards.
class DownloadsTest : public ::testing::Test {
 protected:
  DownloadsTest() : app(Config{}, shell) {
    const char* home = std::getenv("HOME");
    if (home) savedHome = home;
    ::setenv("HOME", dir.path().c_str(), 1);
    Hooks hooks;
    hooks.open = [this](const std::string& path) -> std::optional<std::string> {
      opened.push_back("open " + path);
      return std::nullopt;
    };
    hooks.reveal = [this](const std::string& path) -> std::optional<std::string> {
      opened.push_back("reveal " + path);
      return std::nullopt;
    };
    app.setFiles(std::make_shared<Files>(hooks));
    table = makeCommandTable();
  }
  ~DownloadsTest() override {
    if (savedHome) ::setenv("HOME", savedHome->c_str(), 1);
    else ::unsetenv("HOME");
  }
  CommandResult call(const std::string& name, const json& args) {
    const Command* command = table.find(name);
    EXPECT_NE(command, nullptr) << name;
    return CommandTable::invoke(*command, CommandCall{app, "chat", name, args});
  }
  uint32_t begin(const std::string& name, uint64_t size) {
    CommandResult r = call("download_begin", json{{"name", name}, {"size", size}});
    EXPECT_TRUE(r.ok) << name << ": " << r.error;
    return r.ok ? r.value.get<uint32_t>() : 0;
  }
  CommandResult append(uint32_t id, const std::string& bytes) {
    return call("download_append", json{{"id", id}, {"data", toBase64(bytes)}});
  }
  CommandResult finish(uint32_t id) { return call("download_finish", json{{"id", id}}); }
  // Saves `bytes` under `name` and answers the saved path.
  std::string save(const std::string& name, const std::string& bytes) {
    uint32_t id = begin(name, bytes.size());
    EXPECT_TRUE(append(id, bytes).ok);
    CommandResult r = finish(id);
    EXPECT_TRUE(r.ok) << r.error;
    return r.ok ? r.value.get<std::string>() : std::string();
  }
  fs::path downloads() const { return dir / "Downloads"; }
  std::vector<std::string> listing() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(downloads())) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  ScratchFolder dir;
  std::optional<std::string> savedHome;
  FakeShell shell;
  App app;
  CommandTable table;
  std::vector<std::string> opened;
};

TEST(CleanName, MakesEveryNameAPlainFileNameInsideTheFolder) {
  struct Case {
    std::string given, saved;
  } cases[] = {
      {"../../etc/passwd", "passwd"},
      {"a\\b:c", "b_c"},
      {"   .hidden  ", "hidden"},
      {"....", "file"},
      {"", "file"},
      {"a\tb", "a_b"},
      {"\tname\n", "_name_"},
      {"x\xc2\x85y\x7f", "x_y_"},
      {std::string("nul\0byte", 8), "nul_byte"},
      {"\xc2\xa0\xe3\x80\x80 name\xe2\x80\xa8", "name"},
      {"dir/", "file"},
      {"/", "file"},
      {".", "file"},
      {"..", "file"},
      {".. ..", "file"},
      {". .x", "x"},
      {"report v2.final.pdf", "report v2.final.pdf"},
      {"caf\xc3\xa9.txt", "caf\xc3\xa9.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanName(c.given), c.saved) << c.given;
}

TEST(CleanName, KeepsTheFirst120Characters) {
  std::string ascii = std::string(296, 'a') + ".pdf";
  EXPECT_EQ(cleanName(ascii), std::string(120, 'a'));
  EXPECT_EQ(cleanName(std::string(116, 'b') + ".pdf"), std::string(116, 'b') + ".pdf");
  std::string wide;
  for (int i = 0; i < 130; ++i) wide += "\xc3\xa9";  // é, two bytes each
  EXPECT_EQ(cleanName(wide), wide.substr(0, 240));
  EXPECT_EQ(cleanName(std::string(119, 'c') + " x"), std::string(119, 'c') + " ");  // nothing trimmed after the cut
}

TEST(UniqueIn, SecondCandidatesFollowTheLastDot) {
  ScratchFolder dir;
  struct Case {
    const char* name;
    const char* second;
  } cases[] = {
      {"report.pdf", "report (2).pdf"}, {"archive.tar.gz", "archive.tar (2).gz"}, {".env", ".env (2)"},
      {"notes.", "notes (2)."},         {"README", "README (2)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(uniqueIn(dir.path(), c.name), dir / c.name);
    dir.write(c.name, "");
    EXPECT_EQ(uniqueIn(dir.path(), c.name), dir / c.second) << c.name;
    dir.write(c.second, "");
  }
  EXPECT_EQ(uniqueIn(dir.path(), "report.pdf"), dir / "report (3).pdf");
  fs::create_symlink(dir / "nowhere", dir / "broken.txt");
  EXPECT_EQ(uniqueIn(dir.path(), "broken.txt"), dir / "broken.txt");  // a broken link counts as free
}

TEST(UniqueIn, AfterEveryNumberTheProcessIdIsUsedUnchecked) {
  ScratchFolder dir;
  auto taken = [](const fs::path&) { return true; };
  EXPECT_EQ(uniqueIn(dir.path(), "a.txt", taken), dir / ("a (" + std::to_string(::getpid()) + ").txt"));
}

TEST_F(DownloadsTest, ASavedFileAppearsUnderItsNameOnlyWhenFinished) {
  uint32_t id = begin("report.pdf", 11);
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(listing(), std::vector<std::string>{"report.pdf.zelkdownload"});
  EXPECT_TRUE(append(id, "hello ").ok);
  EXPECT_TRUE(append(id, "world").ok);
  EXPECT_TRUE(append(id, "").ok);
  EXPECT_FALSE(fs::exists(downloads() / "report.pdf"));
  CommandResult r = finish(id);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, (downloads() / "report.pdf").string());
  EXPECT_EQ(listing(), std::vector<std::string>{"report.pdf"});
  EXPECT_EQ(readFile(downloads() / "report.pdf"), "hello world");
  EXPECT_EQ(begin("next.txt", 0), 2u);  // ids are never reused
}

TEST_F(DownloadsTest, NamesThatClashGetTheNextFreeNumber) {
  EXPECT_EQ(save("report.pdf", "one"), (downloads() / "report.pdf").string());
  uint32_t id = begin("report.pdf", 3);
  EXPECT_TRUE(fs::exists(downloads() / "report (2).pdf.zelkdownload"));
  ASSERT_TRUE(append(id, "two").ok);
  EXPECT_EQ(finish(id).value, (downloads() / "report (2).pdf").string());
  EXPECT_EQ(save("../report.pdf", "three"), (downloads() / "report (3).pdf").string());
  EXPECT_EQ(readFile(downloads() / "report.pdf"), "one");
  EXPECT_EQ(readFile(downloads() / "report (2).pdf"), "two");
  EXPECT_EQ(readFile(downloads() / "report (3).pdf"), "three");
}

TEST_F(DownloadsTest, TwoDownloadsOfOneNameNeverShareATemporaryFile) {
  uint32_t first = begin("a.txt", 5), second = begin("a.txt", 6);
  EXPECT_EQ(listing(), (std::vector<std::string>{"a (2).txt.zelkdownload", "a.txt.zelkdownload"}));
  ASSERT_TRUE(append(first, "first").ok);
  ASSERT_TRUE(append(second, "second").ok);
  EXPECT_EQ(finish(second).value, (downloads() / "a (2).txt").string());
  EXPECT_EQ(finish(first).value, (downloads() / "a.txt").string());
  EXPECT_EQ(readFile(downloads() / "a.txt"), "first");
  EXPECT_EQ(readFile(downloads() / "a (2).txt"), "second");
}

TEST_F(DownloadsTest, AFileMadeMeanwhileUnderTheChosenNameStaysUntouched) {
  uint32_t id = begin("photo.jpg", 3);
  ASSERT_TRUE(append(id, "new").ok);
  dir.write("Downloads/photo.jpg", "theirs");
  EXPECT_EQ(finish(id).value, (downloads() / "photo (2).jpg").string());
  EXPECT_EQ(readFile(downloads() / "photo.jpg"), "theirs");
  EXPECT_EQ(readFile(downloads() / "photo (2).jpg"), "new");
}

TEST_F(DownloadsTest, AFileLeftByAnotherRunUnderTheTemporaryNameIsNeitherReusedNorFollowed) {
  dir.write("outside/target", "keep");
  fs::create_directories(downloads());
  fs::create_symlink(dir / "outside/target", downloads() / "a.txt.zelkdownload");
  EXPECT_EQ(save("a.txt", "data"), (downloads() / "a (2).txt").string());
  EXPECT_EQ(readFile(dir / "outside/target"), "keep");
}

TEST_F(DownloadsTest, FinishedAndAbortedDownloadsAreGone) {
  uint32_t done = begin("a.txt", 1);
  ASSERT_TRUE(finish(done).ok);
  uint32_t aborted = begin("b.txt", 1);
  ASSERT_TRUE(append(aborted, "x").ok);
  EXPECT_TRUE(call("download_abort", json{{"id", aborted}}).ok);
  EXPECT_EQ(listing(), std::vector<std::string>{"a.txt"});  // the partial file is removed
  for (uint32_t id : {done, aborted, 999u}) {
    EXPECT_EQ(append(id, "x").error, kNoDownloadText) << id;
    EXPECT_EQ(finish(id).error, kNoDownloadText) << id;
    EXPECT_TRUE(call("download_abort", json{{"id", id}}).ok) << id;
  }
}

TEST_F(DownloadsTest, TheSizeLimitHoldsAtBeginAndForEveryChunk) {
  CommandResult over = call("download_begin", json{{"name", "big"}, {"size", kDownloadLimit + 1}});
  EXPECT_EQ(over.error, kTooBigText);
  EXPECT_FALSE(fs::exists(downloads() / "big.zelkdownload"));
  uint32_t id = begin("big", kDownloadLimit);
  const std::string chunk = toBase64(std::string(512 * 1024, 'z'));
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(call("download_append", json{{"id", id}, {"data", chunk}}).ok) << i;
  EXPECT_EQ(fs::file_size(downloads() / "big.zelkdownload"), kDownloadLimit);
  EXPECT_EQ(append(id, "!").error, kTooBigText);
  EXPECT_EQ(fs::file_size(downloads() / "big.zelkdownload"), kDownloadLimit);  // nothing written
  EXPECT_TRUE(append(id, "").ok);  // still open
  EXPECT_TRUE(call("download_abort", json{{"id", id}}).ok);
  EXPECT_TRUE(listing().empty());
}

TEST_F(DownloadsTest, BadBase64FailsAndLeavesTheDownloadOpen) {
  uint32_t id = begin("a.txt", 3);
  for (const char* data : {"!!!!", "YWJ", "YQ", "YW=j", "Y Q==", "YR=="}) {
    CommandResult r = call("download_append", json{{"id", id}, {"data", data}});
    EXPECT_FALSE(r.ok) << data;
    EXPECT_FALSE(r.error.empty()) << data;
  }
  EXPECT_TRUE(append(id, "abc").ok);
  ASSERT_TRUE(finish(id).ok);
  EXPECT_EQ(readFile(downloads() / "a.txt"), "abc");
}

TEST_F(DownloadsTest, FolderThatCannotBeMadeGivesTheSystemText) {
  dir.write("file", "");
  ::setenv("HOME", (dir / "file").c_str(), 1);
  EXPECT_EQ(call("download_begin", json{{"name", "a.txt"}, {"size", 1}}).error, systemErrorText(ENOTDIR));
}

TEST_F(DownloadsTest, WithoutHomeTheFolderIsRelative) {
  fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  ::unsetenv("HOME");
  EXPECT_EQ(downloadsFolder(), fs::path("Downloads"));
  std::string saved = save("a.txt", "x");
  fs::current_path(cwd);
  EXPECT_EQ(saved, "Downloads/a.txt");
  EXPECT_EQ(readFile(dir / "Downloads/a.txt"), "x");
}

TEST_F(DownloadsTest, OnlySavedFilesAreOpenedOrRevealed) {
  std::string saved = save("a.txt", "x");
  dir.write("Downloads/other.txt", "not ours");
  EXPECT_TRUE(call("path_open", json{{"path", saved}}).ok);
  EXPECT_TRUE(call("path_reveal", json{{"path", downloads().string() + "//a.txt"}}).ok);
  for (const std::string& path : {(downloads() / "other.txt").string(), (downloads() / "../Downloads/a.txt").string(),
                                  std::string("Downloads/a.txt"), std::string("/etc/passwd")}) {
    EXPECT_EQ(call("path_open", json{{"path", path}}).error, kNotSavedText) << path;
    EXPECT_EQ(call("path_reveal", json{{"path", path}}).error, kNotSavedText) << path;
  }
  EXPECT_EQ(opened, (std::vector<std::string>{"open " + saved, "reveal " + downloads().string() + "//a.txt"}));
}

TEST_F(DownloadsTest, OpenerFailuresReachThePage) {
  Hooks hooks;
  hooks.open = [](const std::string&) -> std::optional<std::string> { return systemErrorText(ENOENT); };
  Files files(hooks);
  std::string error;
  auto id = files.beginDownload("a.txt", 0, &error);
  ASSERT_TRUE(id) << error;
  auto path = files.finishDownload(*id, &error);
  ASSERT_TRUE(path) << error;
  EXPECT_EQ(files.openSaved(*path), systemErrorText(ENOENT));
}

TEST_F(DownloadsTest, ArgumentsAreCheckedBeforeAnyBody) {
  EXPECT_FALSE(call("download_begin", json{{"name", "a"}, {"size", "12"}}).ok);
  EXPECT_FALSE(call("download_append", json{{"id", 1}}).ok);
  EXPECT_FALSE(call("download_finish", json{{"id", -1}}).ok);
  EXPECT_FALSE(fs::exists(downloads()));
}

}  // namespace
}  // namespace zelk::files
