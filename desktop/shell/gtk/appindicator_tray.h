// The tray over libayatana-appindicator3 (a StatusNotifier item) with a GTK menu made from the
// menu model. The three tray images are drawn into small PNG files in a private folder under
// $XDG_RUNTIME_DIR (else /tmp) when the tray is built, and removed with it. Linux panels draw the
// images as they are: the template flag has no effect here. Main thread only.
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

  // Draws the tray image of that index as a 36 × 36 PNG file; false when it could not be written.
  static bool drawImage(int image, const std::filesystem::path& file);

 private:
  struct Binding {
    AppIndicatorTray* tray;
    std::string id;
  };
  static void activated(GtkWidget* item, void* binding);
  GtkWidget* makeMenu(const std::vector<MenuEntry>& entries);
  GtkWidget* find(const std::string& id) const;

  std::string id_;
  std::filesystem::path iconFolder_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::map<std::string, GtkWidget*> items_;
  std::vector<std::unique_ptr<Binding>> bindings_;
  std::function<void(const std::string&)> onSelect_;
  bool settingMark_ = false;  // a check mark changed in code is no choice of the user
};

}  // namespace zelk
