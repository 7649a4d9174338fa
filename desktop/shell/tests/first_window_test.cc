#include "app/first_window.h"

#include <gtest/gtest.h>

#include "platform/file_url.h"

namespace zelk {
namespace {

using Kind = FirstWindow::Kind;

enum class Copy { LiveBundle, PreviewBundle, LiveUnbundled };

Config configFor(Copy copy, std::optional<std::string> screen) {
  Config config;
  if (copy != Copy::LiveUnbundled) config.bundle = "/Applications/Zelk.app/Contents/Resources/app";
  config.live = copy != Copy::PreviewBundle;
  if (!config.live) config.previewReason = "ZELK_PREVIEW=1";
  config.screen = std::move(screen);
  return config;
}

struct WindowCase {
  const char* name;
  std::optional<std::string> screen;
  Copy copy;
  bool background;
  bool agentExists;
  FirstWindow expected;
};

const WindowCase kWindowCases[] = {
    {"WelcomeByDefault", std::nullopt, Copy::LiveBundle, false, true, {Kind::Setup, std::nullopt}},
    {"BackgroundInstalledOpensNothing", std::nullopt, Copy::LiveBundle, true, true, {Kind::None, std::nullopt}},
    {"BackgroundWithoutAgentOpensWelcome", std::nullopt, Copy::LiveBundle, true, false, {Kind::Setup, std::nullopt}},
    {"BackgroundInPreviewAlwaysOpensNothing", std::nullopt, Copy::PreviewBundle, true, false, {Kind::None, std::nullopt}},
    {"BackgroundWithoutPayloadAlwaysOpensNothing", std::nullopt, Copy::LiveUnbundled, true, false, {Kind::None, std::nullopt}},
    {"Chat", "chat", Copy::LiveBundle, false, true, {Kind::Chat, std::nullopt}},
    {"ChatIsCaseSensitive", "Chat", Copy::LiveBundle, false, true, {Kind::Setup, "Chat"}},
    {"SettingsWithPane", "settings:ai", Copy::LiveBundle, false, true, {Kind::Settings, "ai"}},
    {"SettingsAlone", "settings", Copy::LiveBundle, false, true, {Kind::Settings, std::nullopt}},
    {"SettingsColonGivesEmptyPane", "settings:", Copy::LiveBundle, false, true, {Kind::Settings, ""}},
    {"SettingsLongerWithoutColonHasNoPane", "settingsX:ai", Copy::LiveBundle, false, true, {Kind::Settings, std::nullopt}},
    {"SettingsPaneKeepsLaterColons", "settings:a:b", Copy::LiveBundle, false, true, {Kind::Settings, "a:b"}},
    {"SevenBytesIsASetupPage", "setting", Copy::LiveBundle, false, true, {Kind::Setup, "setting"}},
    {"AnyOtherValueIsASetupPage", "status", Copy::LiveBundle, false, true, {Kind::Setup, "status"}},
    {"EmptyScreenIsASetupPage", "", Copy::LiveBundle, false, true, {Kind::Setup, ""}},
    {"ScreenIgnoresBackground", "welcome", Copy::LiveBundle, true, true, {Kind::Setup, "welcome"}},
    {"ChatIgnoresBackground", "chat", Copy::PreviewBundle, true, true, {Kind::Chat, std::nullopt}},
};

class FirstWindowChoice : public ::testing::TestWithParam<WindowCase> {};

TEST_P(FirstWindowChoice, Opens) {
  const WindowCase& c = GetParam();
  FirstWindow got = firstWindow(configFor(c.copy, c.screen), c.background, c.agentExists);
  EXPECT_EQ(static_cast<int>(got.kind), static_cast<int>(c.expected.kind));
  EXPECT_EQ(got.page, c.expected.page);
}

INSTANTIATE_TEST_SUITE_P(Table, FirstWindowChoice, ::testing::ValuesIn(kWindowCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A start that finds the app running asks it for the default window: the setup window as the Open
// entry shows it, or nothing for "--background" where a first start would open nothing.
// ZELK_SCREEN names only a run's first window.
const WindowCase kDefaultCases[] = {
    {"OpenEntrysWindow", std::nullopt, Copy::LiveBundle, false, true, {Kind::Setup, std::nullopt}},
    {"ScreenIsNotFollowed", "chat", Copy::LiveBundle, false, true, {Kind::Setup, std::nullopt}},
    {"BackgroundInstalledShowsNothing", std::nullopt, Copy::LiveBundle, true, true, {Kind::None, std::nullopt}},
    {"BackgroundWithoutAgentShowsSetup", std::nullopt, Copy::LiveBundle, true, false, {Kind::Setup, std::nullopt}},
    {"BackgroundInPreviewShowsNothing", std::nullopt, Copy::PreviewBundle, true, false, {Kind::None, std::nullopt}},
    {"BackgroundWithAScreenShowsNothing", "chat", Copy::LiveUnbundled, true, false, {Kind::None, std::nullopt}},
};

class DefaultWindowChoice : public ::testing::TestWithParam<WindowCase> {};

TEST_P(DefaultWindowChoice, Shows) {
  const WindowCase& c = GetParam();
  EXPECT_EQ(defaultWindow(configFor(c.copy, c.screen), c.background, c.agentExists), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, DefaultWindowChoice, ::testing::ValuesIn(kDefaultCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct UrlCase {
  const char* name;
  const char* url;
  std::optional<std::string> path;
};

const UrlCase kUrlCases[] = {
    {"PlainFileUrl", "file:///Users/a/b.txt", "/Users/a/b.txt"},
    {"Localhost", "file://localhost/tmp/x", "/tmp/x"},
    {"NoAuthority", "file:/tmp/x", "/tmp/x"},
    {"LocalhostAnyCase", "file://LocalHost/tmp/x", "/tmp/x"},
    {"SchemeAnyCase", "FILE:///tmp/x", "/tmp/x"},
    {"EscapesDecoded", "file:///tmp/a%20b%C3%A9.txt", "/tmp/a b\xC3\xA9.txt"},
    {"EscapedSlashDecoded", "file:///tmp/a%2Fb", "/tmp/a/b"},
    {"DotSegmentsResolved", "file:///tmp/a/../b/./c", "/tmp/b/c"},
    {"EscapedDotsResolved", "file:///tmp/a/%2E%2e/c", "/tmp/c"},
    {"CannotClimbAboveRoot", "file:///../../etc/hosts", "/etc/hosts"},
    {"TrailingDotDotKeepsTheSlash", "file:///tmp/a/..", "/tmp/"},
    {"QueryAndFragmentDropped", "file:///tmp/x?q=1#frag", "/tmp/x"},
    {"Folder", "file:///tmp/dir/", "/tmp/dir/"},
    {"OtherHost", "file://server/share/x", std::nullopt},
    {"UserName", "file://user@localhost/x", std::nullopt},
    {"Port", "file://localhost:80/x", std::nullopt},
    {"WebUrl", "https://example.com/x", std::nullopt},
    {"NoScheme", "/tmp/x", std::nullopt},
    {"NulByte", "file:///tmp/a%00b", std::nullopt},
};

class FileUrl : public ::testing::TestWithParam<UrlCase> {};

TEST_P(FileUrl, ConvertsOnlyLocalFileUrls) { EXPECT_EQ(fileUrlToPath(GetParam().url), GetParam().path); }

INSTANTIATE_TEST_SUITE_P(Table, FileUrl, ::testing::ValuesIn(kUrlCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LocalPaths, KeepsConvertibleUrlsInOrderAndMayBeEmpty) {
  EXPECT_EQ(localPaths({"file:///b", "https://x/y", "file://host/z", "file:///a"}),
            (std::vector<std::string>{"/b", "/a"}));
  EXPECT_TRUE(localPaths({"https://example.com/", "mailto:a@b"}).empty());
}

}  // namespace
}  // namespace zelk
