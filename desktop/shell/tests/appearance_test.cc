#include "appearance/appearance.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "commands/table.h"
#include "menubar/menu.h"
#include "support/fake_shell.h"
#include "support/fake_tray.h"
#include "support/fake_window_extras.h"
#include "support/scoped_env.h"

namespace zelk {
namespace {

using appearance::Appearance;
using nlohmann::json;

const char* kBroadcastDark =
    "(function(a){window.__ZELK_APPEARANCE__=a;if(window.ZelkTheme){ZelkTheme.apply(a);}else{var "
    "r=document.documentElement;r.dataset.theme=a.theme;r.dataset.mode=a.mode;}})({\"theme\":\"mono\",\"mode\":"
    "\"dark\"});";

class AppearanceTest : public ::testing::Test {
 protected:
  AppearanceTest() : app(Config{}, shell) {
    extras = std::make_shared<testing::FakeWindowExtras>(shell);
    app.setWindowExtras(extras);
  }

  std::filesystem::path file() const {
    return home.path() / "Library/Application Support/com.tarnwick.zelk.desktop/appearance.json";
  }
  void writeFile(const std::string& text) {
    std::filesystem::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary) << text;
  }
  std::string readFile() const {
    std::ifstream in(file(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  CommandResult invoke(const std::string& name, const json& arguments) {
    CommandTable table = makeCommandTable();
    const Command* command = table.find(name);
    EXPECT_NE(command, nullptr) << name;
    return CommandTable::invoke(*command, CommandCall{app, "settings", name, arguments});
  }
  void openAllWindows() {
    for (const char* label : {"main", "chat", "settings"}) shell.buildWindow(testing::windowLabelled(label));
  }

  testing::ScopedHome home;
  testing::FakeShell shell;
  App app;
  std::shared_ptr<testing::FakeWindowExtras> extras;
};

TEST_F(AppearanceTest, NoFileAnswersTheDefaultAndNewWindowsFollowTheSystem) {
  CommandResult result = invoke("appearance_get", json::object());
  ASSERT_TRUE(result.ok);
  EXPECT_EQ(result.value.dump(), R"({"theme":"mono","mode":"system"})");
  EXPECT_EQ(appearance::windowTheme(app), std::nullopt);
  EXPECT_EQ(appearance::initScript(app), R"(window.__ZELK_APPEARANCE__ = {"theme":"mono","mode":"system"};)");
}

TEST_F(AppearanceTest, FileContentsReadAsSanitisedValues) {
  struct Case {
    const char* text;
    Appearance expected;
  } cases[] = {
      {R"({"mode":"dark"})", {"mono", "dark"}},
      {R"({"theme":"holo","mode":"dark"})", {"mono", "dark"}},
      {R"({"theme":"mono","mode":"light","size":"big"})", {"mono", "light"}},
      {R"({"mode":"blue"})", {"mono", "system"}},
      {R"({"mode":5})", {"mono", "system"}},
      {R"({"theme":7,"mode":"dark"})", {"mono", "system"}},
      {R"({"theme":null,"mode":"dark"})", {"mono", "system"}},
      {R"(["dark"])", {"mono", "system"}},
      {R"("dark")", {"mono", "system"}},
      {R"({"mode":"dark")", {"mono", "system"}},
      {"", {"mono", "system"}},
      {"{}", {"mono", "system"}},
  };
  for (const auto& c : cases) {
    writeFile(c.text);
    EXPECT_EQ(appearance::load(app), c.expected) << c.text;
  }
}

TEST_F(AppearanceTest, UnreadableFileOrNoHomeReadsAsTheDefault) {
  std::filesystem::create_directories(file());  // a folder where the file should be
  EXPECT_EQ(appearance::load(app), Appearance{});
  testing::ScopedEnv noHome("HOME", std::nullopt);
  EXPECT_EQ(appearance::path(app), std::nullopt);
  EXPECT_EQ(appearance::load(app), Appearance{});
  EXPECT_EQ(appearance::set(app, {"mono", "dark"}), (Appearance{"mono", "dark"}));
}

TEST_F(AppearanceTest, SetWritesPrettyJsonWithAFinalNewlineCreatingTheFolder) {
  ASSERT_FALSE(std::filesystem::exists(file().parent_path()));
  EXPECT_EQ(appearance::set(app, {"holo", "dark"}), (Appearance{"mono", "dark"}));
  EXPECT_EQ(readFile(), "{\n  \"theme\": \"mono\",\n  \"mode\": \"dark\"\n}\n");
  // Only the file itself is left in the folder: no stray partial writes.
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(file().parent_path())) {
    EXPECT_EQ(entry.path().filename(), "appearance.json");
    ++count;
  }
  EXPECT_EQ(count, 1u);
}

TEST_F(AppearanceTest, SetWithNullThemeKeepsItSavesTheModeAndRethemesEveryWindow) {
  openAllWindows();
  CommandResult result = invoke("appearance_set", json{{"theme", nullptr}, {"mode", "dark"}});
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.value.dump(), R"({"theme":"mono","mode":"dark"})");
  EXPECT_EQ(appearance::load(app), (Appearance{"mono", "dark"}));
  auto calls = shell.calls();
  for (const char* label : {"main", "chat", "settings"}) {
    EXPECT_NE(std::find(calls.begin(), calls.end(), std::string("theme ") + label + " dark"), calls.end()) << label;
  }
  auto scripts = extras->scripts();
  ASSERT_EQ(scripts.size(), 3u);
  for (const auto& s : scripts) EXPECT_EQ(s.script, kBroadcastDark) << s.label;
  // Windows made from now on start with the saved value.
  EXPECT_EQ(appearance::windowTheme(app), "dark");
  EXPECT_EQ(appearance::initScript(app), R"(window.__ZELK_APPEARANCE__ = {"theme":"mono","mode":"dark"};)");
}

TEST_F(AppearanceTest, InvalidModeChangesNothingButRewritesAndBroadcasts) {
  writeFile(R"({"mode":"light","extra":1})");
  shell.buildWindow(testing::windowLabelled("main"));
  CommandResult result = invoke("appearance_set", json{{"theme", "holo"}, {"mode", "blue"}});
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.value.dump(), R"({"theme":"mono","mode":"light"})");
  EXPECT_EQ(readFile(), "{\n  \"theme\": \"mono\",\n  \"mode\": \"light\"\n}\n");
  ASSERT_EQ(extras->scripts().size(), 1u);
  EXPECT_NE(extras->scripts()[0].script.find(R"({"theme":"mono","mode":"light"})"), std::string::npos);
}

TEST_F(AppearanceTest, SetArgumentsOfTheWrongTypeFailBeforeTheBody) {
  CommandResult result = invoke("appearance_set", json{{"theme", nullptr}, {"mode", 3}});
  EXPECT_FALSE(result.ok);
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(AppearanceTest, WriteFailureIsIgnoredAndWindowsAreStillRethemed) {
  // A file where the configuration folder should be: nothing can be written.
  std::filesystem::create_directories(file().parent_path().parent_path());
  std::ofstream(file().parent_path()) << "not a folder";
  shell.buildWindow(testing::windowLabelled("chat"));
  EXPECT_EQ(appearance::set(app, {"mono", "light"}), (Appearance{"mono", "light"}));
  EXPECT_EQ(shell.calls().back(), "theme chat light");
  EXPECT_EQ(extras->scripts().size(), 1u);
}

TEST_F(AppearanceTest, SubmenuChecksTheSavedModeUnderADisabledCaption) {
  writeFile(R"({"mode":"light"})");
  MenuEntry menu = appearance::submenu(app);
  EXPECT_EQ(menu.kind, MenuEntry::Kind::Submenu);
  EXPECT_EQ(menu.text, "Appearance");
  EXPECT_TRUE(menu.enabled);
  struct Expected {
    MenuEntry::Kind kind;
    const char* id;
    const char* text;
    bool enabled, checked;
  } expected[] = {
      {MenuEntry::Kind::Item, "appearance-mode", "Mode", false, false},
      {MenuEntry::Kind::Check, "appearance:mode:system", "System", true, false},
      {MenuEntry::Kind::Check, "appearance:mode:light", "Light", true, true},
      {MenuEntry::Kind::Check, "appearance:mode:dark", "Dark", true, false},
  };
  ASSERT_EQ(menu.entries.size(), std::size(expected));
  for (size_t i = 0; i < menu.entries.size(); ++i) {
    const MenuEntry& e = menu.entries[i];
    EXPECT_EQ(e.kind, expected[i].kind) << i;
    EXPECT_EQ(e.id, expected[i].id);
    EXPECT_EQ(e.text, expected[i].text);
    EXPECT_EQ(e.enabled, expected[i].enabled) << e.id;
    EXPECT_EQ(e.checked, expected[i].checked) << e.id;
    EXPECT_TRUE(e.accelerator.empty());
  }
}

TEST_F(AppearanceTest, MenuIdsAreHandledOnlyInTheirOwnForm) {
  struct Case {
    const char* id;
    bool handled;
    const char* savedMode;  // after the call; the file starts at "light"
    const char* savedTheme;
  } cases[] = {
      {"appearance:mode:dark", true, "dark", "mono"},
      {"appearance:mode:blue", true, "system", "mono"},
      {"appearance:theme:holo", true, "light", "mono"},
      {"appearance:size:big", false, "light", nullptr},
      {"appearance:mode", false, "light", nullptr},
      {"status", false, "light", nullptr},
      {"upd-status", false, "light", nullptr},
  };
  for (const auto& c : cases) {
    writeFile(R"({"mode":"light"})");
    std::string before = readFile();
    EXPECT_EQ(appearance::onMenu(app, c.id), c.handled) << c.id;
    if (c.handled) {
      EXPECT_EQ(appearance::load(app), (Appearance{c.savedTheme, c.savedMode})) << c.id;
      EXPECT_EQ(readFile(), "{\n  \"theme\": \"" + std::string(c.savedTheme) + "\",\n  \"mode\": \"" +
                                c.savedMode + "\"\n}\n");
    } else {
      EXPECT_EQ(readFile(), before) << c.id;  // not even rewritten
    }
  }
}

class AppearanceMenuTest : public AppearanceTest {
 protected:
  AppearanceMenuTest() {
    tray = std::make_shared<testing::FakeTray>();
    MenuBarHooks hooks;
    hooks.version = "0.1.34";
    EXPECT_TRUE(setupMenuBar(app, tray, hooks));
    openAllWindows();
  }
  std::vector<std::string> checkedModes() const {
    std::vector<std::string> out;
    for (const char* mode : {"system", "light", "dark"}) {
      if (tray->entry(std::string("appearance:mode:") + mode)->checked) out.push_back(mode);
    }
    return out;
  }
  std::shared_ptr<testing::FakeTray> tray;
};

TEST_F(AppearanceMenuTest, ChoosingDarkLeavesOnlyDarkCheckedAndDarkensEveryWindow) {
  EXPECT_EQ(checkedModes(), std::vector<std::string>{"system"});
  tray->choose("appearance:mode:dark");
  EXPECT_EQ(checkedModes(), std::vector<std::string>{"dark"});
  EXPECT_EQ(appearance::load(app).mode, "dark");
  auto calls = shell.calls();
  for (const char* label : {"main", "chat", "settings"})
    EXPECT_NE(std::find(calls.begin(), calls.end(), std::string("theme ") + label + " dark"), calls.end());
}

TEST_F(AppearanceMenuTest, ChoosingTheCheckedItemAgainKeepsItChecked) {
  tray->choose("appearance:mode:dark");
  tray->choose("appearance:mode:dark");  // the click unchecks it; the handler checks it again
  EXPECT_EQ(checkedModes(), std::vector<std::string>{"dark"});
}

TEST_F(AppearanceMenuTest, ChoosingSystemGivesEveryWindowNoFixedTheme) {
  tray->choose("appearance:mode:light");
  tray->choose("appearance:mode:system");
  EXPECT_EQ(checkedModes(), std::vector<std::string>{"system"});
  auto calls = shell.calls();
  std::vector<std::string> last(calls.end() - 3, calls.end());
  EXPECT_EQ(last, (std::vector<std::string>{"theme chat system", "theme main system", "theme settings system"}));
}

TEST_F(AppearanceMenuTest, ASetFromTheSettingsPageMovesTheMenuMark) {
  ASSERT_TRUE(invoke("appearance_set", json{{"theme", nullptr}, {"mode", "light"}}).ok);
  EXPECT_EQ(checkedModes(), std::vector<std::string>{"light"});
}

}  // namespace
}  // namespace zelk
