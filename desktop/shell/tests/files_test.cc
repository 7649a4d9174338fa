#include "files/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app_handle.h"
#include "commands/table.h"
#include "platform/process.h"
#include "support/eventually.h"
#include "support/fake_shell.h"
#include "support/scratch_folder.h"

namespace zelk::files {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeShell;
using testing::ScratchFolder;

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

std::string fromBase64(const std::string& text) {
  std::string out(text.size(), '\0');
  size_t length = 0;
  EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                              nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  out.resize(length);
  return out;
}

// The digest as a separate tool computes it.
std::string sha256sum(const fs::path& file) {
  RunResult r = runToEnd({{"/usr/bin/sha256sum", file.string()}, std::nullopt, Stream::Null, Stream::Pipe, Stream::Null});
  return r.out.substr(0, 64);
}

class FilesTest : public ::testing::Test {
 protected:
  FilesTest() : app(Config{}, shell) {
    Hooks hooks;
    hooks.showChat = [this](App&) { ++chatShown; };
    app.setFiles(std::make_shared<Files>(hooks));
    table = makeCommandTable();
  }
  Files& files() { return app.files(); }
  CommandResult call(const std::string& name, const json& args) {
    const Command* command = table.find(name);
    EXPECT_NE(command, nullptr) << name;
    return CommandTable::invoke(*command, CommandCall{app, "chat", name, args});
  }
  std::vector<json> take() {
    CommandResult r = call("files_take", json::object());
    EXPECT_TRUE(r.ok);
    std::vector<json> out;
    for (const auto& item : r.value) out.push_back(item);
    return out;
  }
  size_t handedEvents() const {
    size_t n = 0;
    for (const auto& e : shell.events()) {
      if (e.event == "files-handed") {
        EXPECT_EQ(e.target, "chat");
        EXPECT_TRUE(e.payload.is_null());
        ++n;
      }
    }
    return n;
  }
  CommandResult chunk(const fs::path& path, uint64_t offset, uint64_t length) {
    return call("file_chunk", json{{"path", path.string()}, {"offset", offset}, {"length", length}});
  }
  CommandResult hash(const fs::path& path) { return call("file_hash", json{{"path", path.string()}}); }

  ScratchFolder dir;
  FakeShell shell;
  App app;
  CommandTable table;
  int chatShown = 0;
};

TEST_F(FilesTest, HandOverKeepsRegularFilesOnceInCanonicalFormAndTellsTheChatWindow) {
  fs::path file = dir.write("docs/report.pdf", "12345");
  fs::create_directories(dir / "folder");
  fs::create_symlink(file, dir / "link.pdf");
  handed(app, {(dir / "folder").string(), (dir / "docs//../docs/./report.pdf").string(), (dir / "missing.txt").string(),
               (dir / "link.pdf").string(), file.string()});
  EXPECT_EQ(chatShown, 1);
  EXPECT_EQ(handedEvents(), 1u);
  auto list = take();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], (json{{"path", file.string()}, {"name", "report.pdf"}, {"size", 5}}));
  EXPECT_TRUE(take().empty());
  // The page gets the keys in the order path, name, size.
  handed(app, {file.string()});
  CommandResult again = call("files_take", json::object());
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(again.value.dump(), "[{\"path\":" + json(file.string()).dump() + ",\"name\":\"report.pdf\",\"size\":5}]");
}

TEST_F(FilesTest, HandOverOfNothingReadableOpensNoWindow) {
  fs::create_directories(dir / "a");
  handed(app, {(dir / "a").string(), (dir / "gone").string(), "", std::string("/etc/hostname\0x", 15)});
  handed(app, {});
  EXPECT_EQ(chatShown, 0);
  EXPECT_EQ(handedEvents(), 0u);
  EXPECT_TRUE(take().empty());
}

TEST_F(FilesTest, TwoHandOversListTheFileTwiceButOneForgetEndsTheRight) {
  fs::path file = dir.write("a.txt", "abc");
  handed(app, {file.string()});
  handed(app, {file.string()});
  EXPECT_EQ(take().size(), 2u);
  EXPECT_TRUE(hash(file).ok);
  EXPECT_TRUE(call("file_forget", json{{"path", file.string()}}).ok);
  EXPECT_EQ(hash(file).error, kNotHandedText);
  EXPECT_TRUE(call("file_forget", json{{"path", file.string()}}).ok);  // never fails
}

TEST_F(FilesTest, HandedNamesThatAreNotUtf8GetReplacementCharacters) {
  fs::path file = dir.write("caf\xe9.txt", "x");
  handed(app, {file.string()});
  auto list = take();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("name"), "caf\xef\xbf\xbd.txt");
  EXPECT_EQ(list[0].at("path"), file.string());
  EXPECT_TRUE(chunk(file, 0, 1).ok);  // the path read back is the real one, bytes and all
}

TEST_F(FilesTest, ReadsAreRefusedForEveryPathThatWasNotHanded) {
  fs::path file = dir.write("docs/secret.txt", "top");
  fs::create_symlink(file, dir / "link.txt");
  handed(app, {(dir / "link.txt").string()});  // records the target, not the link
  struct Case {
    std::string path;
    bool allowed;
  } cases[] = {
      {file.string(), true},
      {(dir / "docs//secret.txt").string(), true},
      {(dir / "docs/./secret.txt").string(), true},
      {(dir / "link.txt").string(), false},
      {(dir / "docs/../docs/secret.txt").string(), false},
      {(dir / "docs").string(), false},
      {(dir / "missing.txt").string(), false},
      {"docs/secret.txt", false},
      {file.string() + std::string("\0x", 2), false},
      {"/etc/passwd", false},
  };
  for (const auto& c : cases) {
    CommandResult h = hash(c.path), k = chunk(c.path, 0, 10);
    if (c.allowed) {
      EXPECT_TRUE(h.ok) << c.path << ": " << h.error;
      EXPECT_EQ(k.value, "dG9w") << c.path;
    } else {
      EXPECT_EQ(h.error, kNotHandedText) << c.path;
      EXPECT_EQ(k.error, kNotHandedText) << c.path;
    }
  }
  // A trailing "/" passes the check; the system then refuses a file that is no folder.
  EXPECT_EQ(hash(file.string() + "/").error, systemErrorText(ENOTDIR));
}

TEST_F(FilesTest, ChunksCarryAtMostOneMebibyteOfTheRealBytes) {
  const std::string bytes = randomBytes(2 * kChunkLimit + 1000, 7);
  fs::path file = dir.write("big.bin", bytes);
  handed(app, {file.string()});
  struct Case {
    uint64_t offset, length;
    std::string expected;
  } cases[] = {
      {0, 5000000, bytes.substr(0, kChunkLimit)},
      {kChunkLimit, kChunkLimit, bytes.substr(kChunkLimit, kChunkLimit)},
      {2 * kChunkLimit, kChunkLimit, bytes.substr(2 * kChunkLimit)},  // the short last chunk
      {10, 3, bytes.substr(10, 3)},
      {bytes.size() - 1, 100, bytes.substr(bytes.size() - 1)},
      {bytes.size(), 100, ""},      // at the end
      {bytes.size() + 7, 100, ""},  // past the end
      {0, 0, ""},
  };
  for (const auto& c : cases) {
    CommandResult r = chunk(file, c.offset, c.length);
    ASSERT_TRUE(r.ok) << c.offset << ": " << r.error;
    EXPECT_EQ(fromBase64(r.value.get<std::string>()), c.expected) << c.offset << "+" << c.length;
  }
  EXPECT_EQ(chunk(file, 0, 4).value, [&] {
    std::string out(sodium_base64_encoded_len(4, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), 4,
                      sodium_base64_VARIANT_ORIGINAL);
    return out.substr(0, 8);  // padded: four bytes make eight characters ending in "=="
  }());
}

TEST_F(FilesTest, OffsetsBeyondWhatTheSystemCanSeekFailWithItsText) {
  fs::path file = dir.write("a.txt", "abc");
  handed(app, {file.string()});
  EXPECT_EQ(chunk(file, UINT64_MAX, 10).error, systemErrorText(EINVAL));
  EXPECT_EQ(chunk(file, uint64_t(1) << 63, 10).error, systemErrorText(EINVAL));
}

TEST_F(FilesTest, HashesMatchAnIndependentTool) {
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"abc", "abc"},
      {"blocks", randomBytes(3 * kChunkLimit + 17, 3)},
  };
  for (const auto& c : cases) {
    fs::path file = dir.write(c.name, c.bytes);
    handed(app, {file.string()});
    CommandResult r = hash(file);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, sha256sum(file)) << c.name;
  }
  EXPECT_EQ(hash(dir / "empty").value, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(FilesTest, AHandedFileThatWentAwayGivesTheSystemTextAndStaysHanded) {
  fs::path file = dir.write("a.txt", "abc");
  handed(app, {file.string()});
  fs::remove(file);
  const std::string missing = systemErrorText(ENOENT);
  EXPECT_EQ(hash(file).error, missing);
  EXPECT_EQ(chunk(file, 0, 10).error, missing);
  dir.write("a.txt", "again");
  EXPECT_EQ(chunk(file, 0, 10).value, "YWdhaW4=");
}

// A FIFO swapped in for a handed file between the hand-over and a read: the read is refused at
// once, as the whole-file reader refuses one, instead of holding its thread until a writer comes.
TEST_F(FilesTest, AHandedFileSwappedForAFifoIsRefusedWithoutWaitingForAWriter) {
  const fs::path file = dir.write("a.txt", "abc");
  handed(app, {file.string()});
  fs::remove(file);
  dir.fifo("a.txt");
  const std::function<CommandResult()> reads[] = {[&] { return chunk(file, 0, 10); }, [&] { return hash(file); }};
  for (const auto& read : reads) {
    CommandResult result;
    std::atomic<bool> answered{false};
    std::thread reader([&] {
      result = read();
      answered = true;
    });
    const bool withoutWaiting = testing::eventually([&] { return answered.load(); });
    // A read that waits for a writer gets one, which lets it end.
    while (!answered) {
      int writer = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    reader.join();
    EXPECT_TRUE(withoutWaiting) << "the read waited on the FIFO";
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "not a regular file");
  }
}

TEST_F(FilesTest, ReadCommandsRunAsynchronouslyAndCheckTheirArguments) {
  EXPECT_TRUE(table.find("file_chunk")->async);
  EXPECT_TRUE(table.find("file_hash")->async);
  EXPECT_FALSE(table.find("files_take")->async);
  EXPECT_FALSE(table.find("file_forget")->async);
  EXPECT_FALSE(call("file_chunk", json{{"path", "/x"}, {"offset", -1}, {"length", 1}}).ok);
  EXPECT_FALSE(call("file_chunk", json{{"path", "/x"}, {"offset", 0}}).ok);
  EXPECT_FALSE(call("file_hash", json{{"path", 3}}).ok);
}

TEST(PathKey, ComparesComponents) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"/a/b", "/a//b", true},   {"/a/b", "/a/b/", true},  {"/a/b", "/a/./b", true},
      {"/a/b", "/a/c/../b", false}, {"/a/b", "a/b", false}, {"./a", "a", false},
      {"/", "//", true},
  };
  for (const auto& c : cases) EXPECT_EQ(pathKey(c.a) == pathKey(c.b), c.same) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace zelk::files
