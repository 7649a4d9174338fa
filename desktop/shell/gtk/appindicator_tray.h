// The tray over libayatana-appindicator3 (a StatusNotifier item) with a GTK menu made from the
// menu model. The three tray images are drawn when the tray is built into a private folder
// (tray_folder.h), removed with it, which is the indicator's icon theme path. A panel
// that hosts StatusNotifier items gets them as symbolic icons ("zelk-tray-<n>-symbolic", black SVG
// fills) that it recolours in its own colour, as the menu bar does with a template image. Without
// such a host the indicator falls back to an old-style status icon, which shows an image as it is;
// it then gets the image drawn light ("zelk-tray-<n>-light") when the GTK theme is dark and dark
// ("zelk-tray-<n>-dark") otherwise, chosen again when the theme changes. Main thread only.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tray.h"

typedef struct _AppIndicator AppIndicator;
typedef struct _GtkWidget GtkWidget;

namespace zelk {

class AppIndicatorTray : public Tray {
 public:
  AppIndicatorTray() = default;
  ~AppIndicatorTray() override;
  AppIndicatorTray(const AppIndicatorTray&) = delete;
  AppIndicatorTray& operator=(const AppIndicatorTray&) = delete;

  bool build(const TrayIconSpec& spec, const std::vector<MenuEntry>& menu,
             std::function<void(const std::string& id)> onSelect) override;
  bool hasIcon(const std::string& id) override;
  bool setImage(int image, bool templateImage) override;
  bool setTooltip(const std::string& text) override;
  bool setText(const std::string& id, const std::string& text) override;
  bool setEnabled(const std::string& id, bool enabled) override;
  bool setChecked(const std::string& id, bool checked) override;
  std::optional<bool> checked(const std::string& id) override;

  // The icon name the indicator shows now.
  std::string iconName() const;
  // The folder the indicator looks its icons up in (its icon theme path).
  const std::filesystem::path& iconFolder() const { return iconFolder_; }
  // Removes that folder now, as the destructor does: the ways out of the process end it with
  // _Exit, which runs no destructor.
  void removeIconFolder();

  // Whether the GTK theme of that name draws light text on dark surfaces, its dark variant taken
  // when `preferDark`; GTK_THEME ("name[:variant]") stands in for both, as it does for GTK.
  static bool themeIsDark(const std::string& theme, bool preferDark);

 private:
  struct Binding {
    AppIndicatorTray* tray;
    std::string id;
  };
  static void activated(GtkWidget* item, void* binding);
  static void connectionChanged(AppIndicator* indicator, int connected, void* tray);
  static void themeChanged(void* settings, void* spec, void* tray);
  GtkWidget* makeMenu(const std::vector<MenuEntry>& entries);
  GtkWidget* find(const std::string& id) const;
  bool drawImages();
  // The name of `image` for the kind of host the indicator has now.
  std::string nameFor(int image) const;
  void showImage();

  std::string id_;
  std::filesystem::path iconFolder_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::map<std::string, GtkWidget*> items_;
  std::vector<std::unique_ptr<Binding>> bindings_;
  std::function<void(const std::string&)> onSelect_;
  bool settingMark_ = false;  // a check mark changed in code is no choice of the user
  int image_ = 0;
  bool hosted_ = false;      // a StatusNotifier host shows the icon
  bool darkTheme_ = false;   // the old-style status icon sits on a dark panel
  // GTK's preference as the desktop set it, before any window of the app asked for its own.
  bool systemPrefersDark_ = false;
  unsigned long themeHandler_ = 0;
};

}  // namespace zelk
