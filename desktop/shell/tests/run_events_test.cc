#include "run_events.h"

#include <gtest/gtest.h>

namespace zelk {
namespace {

TEST(LocalPathsFromUrls, KeepsOnlyLocalFileUrlsInTheirOrder) {
  struct Case {
    const char* url;
    const char* path;  // null: left out
  } cases[] = {
      {"file:///Users/me/a.txt", "/Users/me/a.txt"},
      {"file://localhost/tmp/b.pdf", "/tmp/b.pdf"},
      {"FILE://LocalHost/tmp/c", "/tmp/c"},
      {"file:/tmp/short", "/tmp/short"},
      {"file:///tmp/with%20space%C3%A9.txt", "/tmp/with space\xC3\xA9.txt"},
      {"file:///tmp/q.txt?version=2#top", "/tmp/q.txt"},
      {"file://otherhost/tmp/d.txt", nullptr},
      {"file://127.0.0.1/tmp/e.txt", nullptr},
      {"https://example.com/f.txt", nullptr},
      {"mailto:someone@example.com", nullptr},
      {"file:relative/g.txt", nullptr},
      {"file:///tmp/bad%zzescape", nullptr},
      {"file:///tmp/cut%2", nullptr},
      {"file:///tmp/nul%00byte", nullptr},
      {"/tmp/plain/path", nullptr},
  };
  for (const auto& c : cases) {
    auto paths = localPathsFromUrls({c.url});
    if (c.path) {
      ASSERT_EQ(paths.size(), 1u) << c.url;
      EXPECT_EQ(paths[0], c.path) << c.url;
    } else {
      EXPECT_TRUE(paths.empty()) << c.url;
    }
  }
  EXPECT_EQ(localPathsFromUrls({"file:///b", "https://x/y", "file:///a"}), (std::vector<std::string>{"/b", "/a"}));
}

TEST(LocalPathsFromUrls, OnlyWebUrlsGiveAnEmptyList) {
  EXPECT_TRUE(localPathsFromUrls({"https://a.example/", "http://b.example/x"}).empty());
  EXPECT_TRUE(localPathsFromUrls({}).empty());
}

TEST(UrlArguments, PicksTheArgumentsThatAreUrls) {
  EXPECT_EQ(urlArguments({"--background", "file:///tmp/a", "plain.txt", "https://x.example/", "-v", "1:2",
                          "c:", "a+b-c.d:rest"}),
            (std::vector<std::string>{"file:///tmp/a", "https://x.example/", "c:", "a+b-c.d:rest"}));
  EXPECT_TRUE(urlArguments({":nothing", "", "--verify-update"}).empty());
}

TEST(ExitAllowed, OnlyWithACodeOrWhileQuitting) {
  EXPECT_FALSE(exitAllowed(std::nullopt, false));
  EXPECT_TRUE(exitAllowed(std::nullopt, true));
  EXPECT_TRUE(exitAllowed(0, false));
  EXPECT_TRUE(exitAllowed(1, true));
}

}  // namespace
}  // namespace zelk
