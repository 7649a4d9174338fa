#include "files/services.h"
#include "platform/file_url.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app_handle.h"
#include "files/files.h"
#include "support/fake_shell.h"
#include "support/scratch_folder.h"

namespace zelk::files::services {
namespace {

using testing::FakeShell;
using testing::ScratchFolder;

TEST(PathsFromUrls, KeepsLocalFilesOnly) {
  struct Case {
    std::string url;
    std::vector<std::string> paths;
  } cases[] = {
      {"file:///tmp/a%20b.txt", {"/tmp/a b.txt"}},
      {"file://localhost/tmp/x", {"/tmp/x"}},
      {"FILE://LocalHost/tmp/x", {"/tmp/x"}},
      {"file://server/share/x", {}},
      {"file://server.example/x", {}},
      {"https://example.com/x.pdf", {}},
      {"mailto:a@b.c", {}},
      {"not a url", {}},
      {"/tmp/plain/path", {}},
      {"", {}},
      {"file:/tmp/one-slash", {"/tmp/one-slash"}},
      {"file:///tmp/a/../b/./c", {"/tmp/b/c"}},
      {"file:///tmp/%2e%2E/etc", {"/etc"}},
      {"file:///../../x", {"/x"}},
      {"file:///tmp/x?query#fragment", {"/tmp/x"}},
      {"  file:///tmp/x\n", {"/tmp/x"}},
      {"file:///tmp/caf%C3%A9", {"/tmp/caf\xc3\xa9"}},
      {"file:///tmp/a%2Fb", {"/tmp/a/b"}},
      {"file:///", {"/"}},
      {"file://%6cocalhost/tmp/y", {"/tmp/y"}},
  };
  for (const auto& c : cases) EXPECT_EQ(localPaths({c.url}), c.paths) << c.url;
  EXPECT_EQ(localPaths({"file:///b", "https://x/", "file:///a"}), (std::vector<std::string>{"/b", "/a"}));
}

// The provider keeps the first app it is given for the life of the process, so the app it serves
// in these tests lives as long.
struct ProviderApp {
  FakeShell shell;
  App app{Config{}, shell};
  ProviderApp() { app.setFiles(std::make_shared<Files>()); }
};

ProviderApp& providerApp() {
  static ProviderApp* instance = [] {
    static ProviderApp app;
    registerProvider(app.app);
    return &app;
  }();
  return *instance;
}

TEST(Provider, HandsOverTheFilesOfARequestAndIgnoresOtherUrls) {
  ProviderApp& p = providerApp();
  ScratchFolder dir;
  auto a = dir.write("a.txt", "a"), b = dir.write("b b.txt", "bb");
  size_t before = p.shell.events().size();
  sendToZelk({"file://" + a.string(), "https://example.com/", "file://localhost" + dir.path().string() + "/b%20b.txt"});
  auto taken = p.app.files().take();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].path, a.string());
  EXPECT_EQ(taken[1], (Handed{b.string(), "b b.txt", 2}));
  EXPECT_EQ(p.shell.events().size(), before + 1);
  EXPECT_EQ(p.shell.events().back().event, "files-handed");
  EXPECT_FALSE(p.app.files().allowed(b.string()));
}

TEST(Provider, ARequestWithoutLocalFilesDoesNothing) {
  ProviderApp& p = providerApp();
  size_t before = p.shell.events().size();
  sendToZelk({"https://example.com/a.pdf"});
  sendToZelk({"file://server/share/a.pdf"});
  sendToZelk({});
  EXPECT_EQ(p.shell.events().size(), before);
  EXPECT_TRUE(p.app.files().take().empty());
}

TEST(Provider, ALaterRegistrationKeepsTheFirstApp) {
  ProviderApp& p = providerApp();
  FakeShell otherShell;
  App other(Config{}, otherShell);
  other.setFiles(std::make_shared<Files>());
  registerProvider(other);
  ScratchFolder dir;
  auto a = dir.write("a.txt", "a");
  sendToZelk({"file://" + a.string()});
  EXPECT_TRUE(other.files().take().empty());
  EXPECT_EQ(p.app.files().take().size(), 1u);
}

}  // namespace
}  // namespace zelk::files::services
