// The menu-bar item: one tray icon with its menu. The menu is handed over as a model (entries with
// ids, texts and states); the implementation makes the native menu from it, reports each chosen
// entry by id, and changes single entries by id afterwards. Every call belongs to the main thread;
// other threads reach the tray through Shell::runOnMain. gtk/appindicator_tray.h is the real one;
// tests use tests/support/fake_tray.h.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zelk {

struct MenuEntry {
  enum class Kind { Item, Check, Separator, Submenu };
  Kind kind = Kind::Item;
  std::string id;  // empty for separators and submenus
  std::string text;
  bool enabled = true;
  bool checked = false;             // check items only
  std::string accelerator;          // shown beside the text only, as "Alt+Cmd+G"
  std::vector<MenuEntry> entries;   // a submenu's own entries

  static MenuEntry item(std::string id, std::string text, bool enabled = true) {
    MenuEntry e;
    e.id = std::move(id);
    e.text = std::move(text);
    e.enabled = enabled;
    return e;
  }
  static MenuEntry check(std::string id, std::string text, bool checked) {
    MenuEntry e = item(std::move(id), std::move(text));
    e.kind = Kind::Check;
    e.checked = checked;
    return e;
  }
  static MenuEntry separator() {
    MenuEntry e;
    e.kind = Kind::Separator;
    return e;
  }
  static MenuEntry submenu(std::string text, std::vector<MenuEntry> entries) {
    MenuEntry e = item("", std::move(text));
    e.kind = Kind::Submenu;
    e.entries = std::move(entries);
    return e;
  }
};

// The tray images, by index.
enum TrayImage : int {
  kTrayHostRunning = 0,
  kTrayHostDown = 1,      // also the image at start
  kTrayNotSetUp = 2,      // a live app whose host is not set up yet
};

struct TrayIconSpec {
  std::string id;        // "zelk"
  std::string tooltip;
  int image = kTrayHostDown;
  bool templateImage = true;  // drawn in the menu bar's colour from its alpha where the system can
  bool menuOnLeftClick = true;
};

class Tray {
 public:
  virtual ~Tray() = default;

  // Makes the icon and its menu. `onSelect` runs on the main thread with the chosen entry's id; for
  // a check item its mark has already toggled. False when the icon or the menu could not be made.
  virtual bool build(const TrayIconSpec& spec, const std::vector<MenuEntry>& menu,
                     std::function<void(const std::string& id)> onSelect) = 0;
  // Whether the icon with that id exists.
  virtual bool hasIcon(const std::string& id) = 0;

  // Each answers false when the icon or the entry does not exist or the change failed. Changing a
  // check mark here never reports the entry as chosen.
  virtual bool setImage(int image, bool templateImage) = 0;
  virtual bool setTooltip(const std::string& text) = 0;
  virtual bool setText(const std::string& id, const std::string& text) = 0;
  virtual bool setEnabled(const std::string& id, bool enabled) = 0;
  virtual bool setChecked(const std::string& id, bool checked) = 0;
  // The check mark of a check item; none when it cannot be read.
  virtual std::optional<bool> checked(const std::string& id) = 0;
};

}  // namespace zelk
