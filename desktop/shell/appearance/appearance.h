// The one look setting shared by every window: a theme (only "mono") and a mode ("system", "light"
// or "dark"). It lives in appearance.json in the app's configuration folder
// (~/Library/Application Support/com.tarnwick.zelk.desktop), is read afresh by every load, reaches
// each new window as an initialisation script and a native theme, is offered as the "Appearance"
// submenu, and re-themes every open window when it changes. Nothing here reports an error: an
// unreadable or invalid file reads as the default, and write or re-theme failures are ignored.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app_handle.h"
#include "tray.h"

namespace zelk::appearance {

struct Appearance {
  std::string theme = "mono";
  std::string mode = "system";
  bool operator==(const Appearance&) const = default;
};

// The app's part made by `submenu`: the menu ids of the submenu's check items.
struct Items {
  std::vector<std::string> ids;
};

// A theme other than exactly "mono" becomes "mono"; a mode other than exactly "system", "light" or
// "dark" becomes "system".
Appearance sanitize(Appearance value);

// <HOME>/Library/Application Support/com.tarnwick.zelk.desktop/appearance.json; none when HOME is
// unset or empty.
std::optional<std::filesystem::path> path(App& app);

// The saved value, sanitised. Any JSON object reads: missing keys take their defaults, unknown keys
// are ignored; a key of the wrong type, another JSON value, or no readable file gives the default.
Appearance load(App& app);

// Compact JSON, keys in the order theme, mode: {"theme":"mono","mode":"dark"}.
std::string json(const Appearance& value);

// "window.__ZELK_APPEARANCE__ = <json(load(app))>;" for every new window.
std::string initScript(App& app);

// The native theme for a mode: "dark", "light", or none to follow the system.
std::optional<std::string> themeForMode(const std::string& mode);
std::optional<std::string> windowTheme(App& app);

// Saves the sanitised value (pretty, two-space indent, final newline; written on every call), sets
// the submenu's check marks, re-themes every open window and runs the broadcast script in its page.
// Returns the value applied.
Appearance set(App& app, Appearance value);

// The body of the command appearance_set: each of theme and mode is taken only when it is a valid
// value; any other value, or none, keeps the saved one.
Appearance appearanceSet(App& app, const std::optional<std::string>& theme,
                         const std::optional<std::string>& mode);

// The "Appearance" submenu ("Mode" caption, then "System", "Light", "Dark" check items, the saved
// mode checked); sets Items on the app.
MenuEntry submenu(App& app);

// Handles the menu ids "appearance:<key>:<value>" with the keys mode and theme; false for any other id.
bool onMenu(App& app, const std::string& id);

}  // namespace zelk::appearance
