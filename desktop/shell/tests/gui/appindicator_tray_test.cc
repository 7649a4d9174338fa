// The tray's GTK menu under a virtual X server: entries are chosen by activating their menu items
// as a click does, and found by their label in the menu's popup window.
#include "gtk/appindicator_tray.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>
#include <vector>

namespace zelk {
namespace {

// The menu item labelled `text` in any of the app's menus, or null.
GtkWidget* findItem(GtkWidget* container, const std::string& text) {
  if (GTK_IS_MENU_ITEM(container)) {
    const gchar* label = gtk_menu_item_get_label(GTK_MENU_ITEM(container));
    if (label != nullptr && text == label) return container;
    if (GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(container))) return findItem(submenu, text);
    return nullptr;
  }
  if (!GTK_IS_CONTAINER(container)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(container));
  GtkWidget* found = nullptr;
  for (GList* child = children; child != nullptr && found == nullptr; child = child->next)
    found = findItem(GTK_WIDGET(child->data), text);
  g_list_free(children);
  return found;
}

GtkWidget* findItem(const std::string& text) {
  GList* windows = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* window = windows; window != nullptr && found == nullptr; window = window->next)
    found = findItem(GTK_WIDGET(window->data), text);
  g_list_free(windows);
  return found;
}

class AppIndicatorTrayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)); }

  void build(const std::vector<MenuEntry>& menu) {
    ASSERT_TRUE(tray.build({"zelk-test", "Zelk", kTrayHostDown, true, true}, menu,
                           [this](const std::string& id) {
                             chosen.push_back(id);
                             marks.push_back(tray.checked(id));
                             if (onChosen) onChosen(id);
                           }));
  }

  AppIndicatorTray tray;
  std::vector<std::string> chosen;
  std::vector<std::optional<bool>> marks;  // the chosen entry's mark as the handler saw it
  std::function<void(const std::string&)> onChosen;
};

TEST_F(AppIndicatorTrayTest, AClickedCheckItemHasToggledWhenItsHandlerRuns) {
  build({MenuEntry::item("chat", "Open chat"), MenuEntry::check("upd-beta", "Beta updates", false)});
  gtk_menu_item_activate(GTK_MENU_ITEM(findItem("Beta updates")));
  gtk_menu_item_activate(GTK_MENU_ITEM(findItem("Beta updates")));
  gtk_menu_item_activate(GTK_MENU_ITEM(findItem("Open chat")));
  EXPECT_EQ(chosen, (std::vector<std::string>{"upd-beta", "upd-beta", "chat"}));
  EXPECT_EQ(marks, (std::vector<std::optional<bool>>{true, false, std::nullopt}));
}

TEST_F(AppIndicatorTrayTest, MarksSetInCodeAreNoChoiceEvenFromAHandler) {
  std::vector<MenuEntry> modes{MenuEntry::check("m:light", "Light", true), MenuEntry::check("m:dark", "Dark", false)};
  build({MenuEntry::submenu("Appearance", modes)});
  // Like the appearance handler: one mark on, every other off.
  onChosen = [this](const std::string& id) {
    for (const char* other : {"m:light", "m:dark"}) tray.setChecked(other, id == other);
  };
  gtk_menu_item_activate(GTK_MENU_ITEM(findItem("Dark")));
  EXPECT_EQ(chosen, std::vector<std::string>{"m:dark"});
  EXPECT_EQ(tray.checked("m:dark"), true);
  EXPECT_EQ(tray.checked("m:light"), false);

  // The checked item chosen again stays checked.
  gtk_menu_item_activate(GTK_MENU_ITEM(findItem("Dark")));
  EXPECT_EQ(tray.checked("m:dark"), true);
  EXPECT_EQ(chosen.size(), 2u);
}

TEST_F(AppIndicatorTrayTest, ChangesReachTheEntriesByIdAndFailForUnknownOnes) {
  build({MenuEntry::item("status", "Zelk: checking\u2026", false), MenuEntry::item("upd-apply", "Restart to update", false)});
  EXPECT_TRUE(tray.hasIcon("zelk-test"));
  EXPECT_FALSE(tray.hasIcon("other"));
  EXPECT_TRUE(tray.setText("status", "\u25CF Zelk is running"));
  EXPECT_NE(findItem("\u25CF Zelk is running"), nullptr);
  EXPECT_TRUE(tray.setEnabled("upd-apply", true));
  EXPECT_TRUE(gtk_widget_get_sensitive(findItem("Restart to update")));
  EXPECT_FALSE(tray.setText("nonsense", "x"));
  EXPECT_FALSE(tray.setChecked("status", true));  // not a check item
  EXPECT_EQ(tray.checked("status"), std::nullopt);
  for (int image : {kTrayHostRunning, kTrayHostDown, kTrayNotSetUp}) EXPECT_TRUE(tray.setImage(image, true));
  EXPECT_FALSE(tray.setImage(3, true));
  EXPECT_TRUE(tray.setTooltip("Finish setting up Zelk"));
  // An entry whose handler throws is ignored; the menu goes on.
  onChosen = [](const std::string&) { throw std::runtime_error("failed"); };
  gtk_menu_item_activate(GTK_MENU_ITEM(findItem("Restart to update")));
  EXPECT_EQ(chosen, std::vector<std::string>{"upd-apply"});
}

TEST_F(AppIndicatorTrayTest, ADestroyedTrayLeavesNoMenuBehind) {
  {
    AppIndicatorTray other;
    ASSERT_TRUE(other.build({"zelk-gone", "Zelk", kTrayHostDown, true, true},
                            {MenuEntry::item("gone", "Entry of a destroyed tray")}, [](const std::string&) {}));
    ASSERT_NE(findItem("Entry of a destroyed tray"), nullptr);
  }
  EXPECT_EQ(findItem("Entry of a destroyed tray"), nullptr);
}

}  // namespace
}  // namespace zelk
