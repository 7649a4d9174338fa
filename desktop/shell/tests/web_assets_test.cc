#include "platform/web_assets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "app/built_in_pages.h"
#include "support/test_pages.h"

namespace zelk {
namespace {

using testing::brotliCompress;
using testing::TestPages;

std::string randomBytes(size_t size) {
  std::mt19937 random(7);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(random());
  return out;
}

TEST(PageStore, ServesEachFileDecompressedWithItsType) {
  const std::string html = "<!doctype html><title>x</title>" + std::string(5000, 'a');
  const std::string image = randomBytes(200000);  // incompressible and larger than one output buffer
  TestPages pages({{"index.html", html}, {"eyes.png", image}, {"empty.css", ""}});
  PageStore store(pages.files());

  auto page = store.find("/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body, html);
  EXPECT_EQ(page->mimeType, "text/html; charset=utf-8");
  page = store.find("/eyes.png");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body, image);
  EXPECT_EQ(page->mimeType, "image/png");
  page = store.find("/empty.css");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body, "");
}

TEST(PageStore, UnknownOrMalformedPathsFindNothing) {
  TestPages pages({{"index.html", "x"}});
  PageStore store(pages.files());
  for (const char* path : {"index.html", "/", "", "/missing.html", "/index.html?x=1", "/../index.html",
                           "//index.html", "/sub/index.html", "/INDEX.HTML"})
    EXPECT_FALSE(store.find(path)) << path;
}

TEST(PageStore, DamagedStoredBytesFindNothing) {
  auto whole = brotliCompress(std::string(10000, 'z') + randomBytes(1000));
  TestPages pages;
  pages.addStored("truncated.js", {whole.begin(), whole.begin() + whole.size() / 2});
  auto trailing = whole;
  trailing.push_back(0x42);
  pages.addStored("trailing.js", trailing);
  pages.addStored("garbage.js", {0xff, 0xff, 0xff, 0xff});
  PageStore store(pages.files());
  for (const char* path : {"/truncated.js", "/trailing.js", "/garbage.js"}) EXPECT_FALSE(store.find(path)) << path;
}

TEST(MimeType, ByExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"chat.html", "text/html; charset=utf-8"},
      {"zelk-bridge.js", "text/javascript; charset=utf-8"},
      {"theme.css", "text/css; charset=utf-8"},
      {"zelk-messages.png", "image/png"},
      {"logo.svg", "image/svg+xml"},
      {"notes.txt.js", "text/javascript; charset=utf-8"},
      {"archive.tar", "application/octet-stream"},
      {".html", "application/octet-stream"},
      {"html", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(mimeTypeFor(name), type) << name;
}

#ifdef ZELK_PAGES_DIR
// Every listed page that exists in the source folder is built in, byte for byte; nothing else is.
TEST(BuiltInPages, HoldExactlyTheListedFilesOfTheSourceFolder) {
  const std::vector<std::string> listed = {
      "index.html", "setup.js", "setup-flow.js", "style.css", "chat.html", "chat.js", "chat.css",
      "settings.html", "settings.js", "settings.css", "zelk-bridge.js", "files.js", "fold.js", "theme.js",
      "theme.css", "face.js", "zelk-face.js", "eyes.png", "zelk-messages.png"};
  PageStore store(builtInPages());
  size_t present = 0;
  for (const auto& name : listed) {
    std::filesystem::path source = std::filesystem::path(ZELK_PAGES_DIR) / name;
    auto page = store.find("/" + name);
    if (!std::filesystem::exists(source)) {
      EXPECT_FALSE(page) << name;
      continue;
    }
    ++present;
    ASSERT_TRUE(page) << name;
    std::ifstream in(source, std::ios::binary);
    EXPECT_EQ(page->body, std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())) << name;
  }
  EXPECT_EQ(builtInPages().size(), present);
  EXPECT_FALSE(store.find("/package.json"));
}
#endif

}  // namespace
}  // namespace zelk
