// The setup window and the chat and settings windows: what a first opening builds and what a later
// opening of the same window does instead.
#include <gtest/gtest.h>

#include <fstream>

#include "appearance/appearance.h"
#include "chat/windows.h"
#include "commands/table.h"
#include "setup/setup_window.h"
#include "support/fake_shell.h"
#include "support/fake_window_extras.h"
#include "support/scoped_env.h"

namespace zelk {
namespace {

using nlohmann::json;

class WindowsTest : public ::testing::Test {
 protected:
  WindowsTest() : app(Config{}, shell) {
    extras = std::make_shared<testing::FakeWindowExtras>(shell);
    app.setWindowExtras(extras);
  }

  std::vector<testing::SentEvent> eventsNamed(const std::string& name) const {
    std::vector<testing::SentEvent> out;
    for (const auto& e : shell.events())
      if (e.event == name) out.push_back(e);
    return out;
  }
  // The value a `window.X = <json>;` script assigns.
  static json assigned(const std::string& script, const std::string& prefix) {
    EXPECT_EQ(script.rfind(prefix, 0), 0u) << script;
    EXPECT_EQ(script.back(), ';') << script;
    return json::parse(script.substr(prefix.size(), script.size() - prefix.size() - 1));
  }

  testing::ScopedHome home;
  testing::ScopedEnv capture{"ZELK_CAPTURE", std::nullopt};
  testing::FakeShell shell;
  App app;
  std::shared_ptr<testing::FakeWindowExtras> extras;
};

TEST_F(WindowsTest, ShowMainOnAClosedWindowBuildsItAtWelcome) {
  appearance::set(app, {"mono", "dark"});
  showMain(app, std::nullopt);
  ASSERT_EQ(shell.built().size(), 1u);
  WindowSpec spec = shell.built()[0];
  EXPECT_EQ(spec.label, "main");
  EXPECT_EQ(spec.page, "index.html");
  EXPECT_EQ(spec.title, "Zelk");
  EXPECT_EQ(std::vector<int>({spec.width, spec.height, spec.minWidth, spec.minHeight}),
            std::vector<int>({760, 600, 640, 520}));
  ASSERT_EQ(spec.initScripts.size(), 2u);
  EXPECT_EQ(spec.initScripts[0], R"(window.__ZELK_START__ = "welcome";)");
  EXPECT_EQ(spec.initScripts[1], R"(window.__ZELK_APPEARANCE__ = {"theme":"mono","mode":"dark"};)");
  EXPECT_EQ(spec.theme, "dark");
  EXPECT_FALSE(spec.capture);
  EXPECT_TRUE(eventsNamed("navigate").empty());
  EXPECT_TRUE(extras->calls().empty());  // the setup window's close destroys it
}

TEST_F(WindowsTest, StartPagesAreWrittenAsValidJsonStrings) {
  const std::string pages[] = {"pair", "a\"b", "back\\slash", "line\nbreak", "</script><script>x()",
                               "caf\xC3\xA9", "bad\xFF" "byte"};
  for (const auto& page : pages) {
    testing::FakeShell fresh;
    App other(Config{}, fresh);
    showMain(other, page);
    ASSERT_EQ(fresh.built().size(), 1u);
    json start = assigned(fresh.built()[0].initScripts[0], "window.__ZELK_START__ = ");
    ASSERT_TRUE(start.is_string());
    if (page != "bad\xFF" "byte") {
      EXPECT_EQ(start.get<std::string>(), page);
    }
  }
}

TEST_F(WindowsTest, ShowMainOnAnOpenWindowBringsItForwardAndNavigatesOnlyWhenAPageIsGiven) {
  showMain(app, std::nullopt);
  shell.buildWindow(testing::windowLabelled("chat"));
  showMain(app, std::nullopt);
  EXPECT_TRUE(eventsNamed("navigate").empty());
  showMain(app, "status");
  ASSERT_EQ(shell.built().size(), 2u);  // main once, chat
  auto calls = shell.calls();
  std::vector<std::string> tail(calls.end() - 4, calls.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"show main", "focus main", "show main", "focus main"}));
  auto navigate = eventsNamed("navigate");
  ASSERT_EQ(navigate.size(), 1u);
  EXPECT_EQ(navigate[0].target, "*");  // every window hears it; only the setup page listens
  EXPECT_EQ(navigate[0].payload, "status");
  EXPECT_TRUE(std::none_of(extras->calls().begin(), extras->calls().end(),
                           [](const std::string& c) { return c == "unminimize main"; }));
}

TEST_F(WindowsTest, AClosedSetupWindowIsBuiltAgainWithTheNewStartPage) {
  showMain(app, "welcome");
  shell.closeWindow("main");
  showMain(app, "pair");
  ASSERT_EQ(shell.built().size(), 2u);
  EXPECT_EQ(shell.built()[1].initScripts[0], R"(window.__ZELK_START__ = "pair";)");
  EXPECT_TRUE(eventsNamed("navigate").empty());
}

TEST_F(WindowsTest, AFailedBuildIsIgnored) {
  shell.failBuilds = true;
  showMain(app, "pair");
  chat::show(app);
  chat::showSettings(app, "ai");
  EXPECT_TRUE(shell.built().empty());
  EXPECT_TRUE(extras->calls().empty());
  EXPECT_TRUE(shell.events().empty());
}

TEST_F(WindowsTest, CaptureModeOnlyForExactlyOne) {
  struct Case {
    std::optional<std::string> value;
    bool capture;
  } cases[] = {{"1", true}, {"true", false}, {"01", false}, {"", false}, {" 1", false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    testing::ScopedEnv env("ZELK_CAPTURE", c.value);
    testing::FakeShell fresh;
    App other(Config{}, fresh);
    showMain(other, std::nullopt);
    chat::show(other);
    chat::showSettings(other, std::nullopt);
    ASSERT_EQ(fresh.built().size(), 3u);
    for (const auto& spec : fresh.built()) EXPECT_EQ(spec.capture, c.capture) << spec.label << " " << c.value.value_or("unset");
  }
}

TEST_F(WindowsTest, ChatAndSettingsWindowsAreBuiltAsTheirTablesSay) {
  appearance::set(app, {"mono", "light"});
  chat::show(app);
  chat::showSettings(app, std::nullopt);
  struct Expected {
    const char* label;
    const char* page;
    const char* title;
    std::vector<int> sizes;
  } expected[] = {{"chat", "chat.html", "Zelk", {940, 700, 560, 440}},
                  {"settings", "settings.html", "Zelk Settings", {860, 640, 680, 460}}};
  auto built = shell.built();
  ASSERT_EQ(built.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const WindowSpec& spec = built[i];
    EXPECT_EQ(spec.label, expected[i].label);
    EXPECT_EQ(spec.page, expected[i].page);
    EXPECT_EQ(spec.title, expected[i].title);
    EXPECT_EQ(std::vector<int>({spec.width, spec.height, spec.minWidth, spec.minHeight}), expected[i].sizes);
    EXPECT_EQ(spec.initScripts,
              (std::vector<std::string>{"window.__ZELK_PANE__ = null;",
                                        R"(window.__ZELK_APPEARANCE__ = {"theme":"mono","mode":"light"};)"}));
    EXPECT_EQ(spec.theme, "light");
  }
  // Only the chat page takes file drops itself; both windows hide on close.
  EXPECT_EQ(extras->calls(),
            (std::vector<std::string>{"noDrop chat", "hideOnClose chat", "hideOnClose settings"}));
}

TEST_F(WindowsTest, OpeningTheChatWindowTwiceMakesOneWindowAndTellsItsPage) {
  chat::show(app);
  chat::show(app);
  EXPECT_EQ(shell.built().size(), 1u);
  EXPECT_EQ(extras->calls().back(), "unminimize chat");
  auto calls = shell.calls();
  std::vector<std::string> tail(calls.end() - 2, calls.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"show chat", "focus chat"}));
  auto shown = eventsNamed("chat-shown");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].target, "chat");
  EXPECT_TRUE(shown[0].payload.is_null());
}

TEST_F(WindowsTest, SettingsPaneGoesIntoTheFirstBuildAndLaterIntoChatShown) {
  chat::showSettings(app, "updates");
  ASSERT_EQ(shell.built().size(), 1u);
  EXPECT_EQ(shell.built()[0].initScripts[0], R"(window.__ZELK_PANE__ = "updates";)");
  EXPECT_TRUE(eventsNamed("chat-shown").empty());

  chat::showSettings(app, "ai\"pane");
  chat::showSettings(app, std::nullopt);
  EXPECT_EQ(shell.built().size(), 1u);
  auto shown = eventsNamed("chat-shown");
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].target, "settings");
  EXPECT_EQ(shown[0].payload, "ai\"pane");
  EXPECT_TRUE(shown[1].payload.is_null());
}

TEST_F(WindowsTest, TheCloseButtonHidesAndReopeningShowsTheSameWindow) {
  chat::show(app);
  chat::showSettings(app, std::nullopt);
  showMain(app, std::nullopt);
  for (const char* label : {"chat", "settings"}) {
    extras->requestClose(label);
    EXPECT_TRUE(shell.hasWindow(label)) << label;
    EXPECT_EQ(shell.calls().back(), std::string("hide ") + label);
  }
  extras->requestClose("main");
  EXPECT_FALSE(shell.hasWindow("main"));
  chat::show(app);
  EXPECT_EQ(shell.built().size(), 3u);  // chat, settings, main: no second chat window
}

TEST_F(WindowsTest, OpenSettingsCommandOpensTheSettingsWindowWithNoPane) {
  CommandTable table = makeCommandTable();
  const Command* command = table.find("open_settings");
  ASSERT_NE(command, nullptr);
  json none = json::object();
  CommandResult result = CommandTable::invoke(*command, CommandCall{app, "chat", "open_settings", none});
  ASSERT_TRUE(result.ok);
  EXPECT_TRUE(result.value.is_null());
  ASSERT_EQ(shell.built().size(), 1u);
  EXPECT_EQ(shell.built()[0].label, "settings");
  EXPECT_EQ(shell.built()[0].initScripts[0], "window.__ZELK_PANE__ = null;");
  CommandTable::invoke(*command, CommandCall{app, "chat", "open_settings", none});
  ASSERT_EQ(eventsNamed("chat-shown").size(), 1u);
  EXPECT_TRUE(eventsNamed("chat-shown")[0].payload.is_null());
}

TEST_F(WindowsTest, ToggleHidesTheChatWindowOnlyWhenVisibleAndFocused) {
  struct Case {
    const char* name;
    bool exists;
    std::optional<bool> visible, focused;
    bool hides;
  } cases[] = {
      {"no window", false, std::nullopt, std::nullopt, false},
      {"visible and focused", true, true, true, true},
      {"visible behind another window", true, true, false, false},
      {"hidden", true, false, false, false},
      {"visibility query fails", true, std::nullopt, true, false},
      {"focus query fails", true, true, std::nullopt, false},
  };
  for (const auto& c : cases) {
    testing::FakeShell fresh;
    App other(Config{}, fresh);
    auto fake = std::make_shared<testing::FakeWindowExtras>(fresh);
    other.setWindowExtras(fake);
    if (c.exists) chat::show(other);
    if (c.visible) fake->visible["chat"] = *c.visible;
    if (c.focused) fake->focused["chat"] = *c.focused;
    size_t before = fresh.calls().size();
    chat::toggle(other);
    auto calls = fresh.calls();
    std::vector<std::string> after(calls.begin() + static_cast<long>(before), calls.end());
    if (c.hides) {
      EXPECT_EQ(after, std::vector<std::string>{"hide chat"}) << c.name;
    } else if (c.exists) {
      EXPECT_EQ(after, (std::vector<std::string>{"show chat", "focus chat"})) << c.name;
    } else {
      EXPECT_EQ(after, std::vector<std::string>{"build chat"}) << c.name;
    }
  }
}

}  // namespace
}  // namespace zelk
