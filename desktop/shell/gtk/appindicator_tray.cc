#include "gtk/appindicator_tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cctype>
#include <optional>
#include <sstream>
#include <system_error>

#include "gtk/face_drawing.h"
#include "gtk/tray_folder.h"

namespace zelk {
namespace {

std::string baseName(int image) { return "zelk-tray-" + std::to_string(image); }
std::string symbolicName(int image) { return baseName(image) + "-symbolic"; }
// The image as it is, light for a dark panel and dark for a light one.
std::string plainName(int image, bool light) { return baseName(image) + (light ? "-light" : "-dark"); }

double luminance(const GdkRGBA& c) { return 0.2126 * c.red + 0.7152 * c.green + 0.0722 * c.blue; }

// "Alt+Cmd+G" as a key and its modifiers; false when it names no key.
bool parseAccelerator(const std::string& text, guint* key, GdkModifierType* mods) {
  *key = 0;
  *mods = static_cast<GdkModifierType>(0);
  std::stringstream parts(text);
  std::string part;
  while (std::getline(parts, part, '+')) {
    if (part == "Alt" || part == "Option") {
      *mods = static_cast<GdkModifierType>(*mods | GDK_MOD1_MASK);
    } else if (part == "Cmd" || part == "Super") {
      *mods = static_cast<GdkModifierType>(*mods | GDK_SUPER_MASK);
    } else if (part == "Ctrl") {
      *mods = static_cast<GdkModifierType>(*mods | GDK_CONTROL_MASK);
    } else if (part == "Shift") {
      *mods = static_cast<GdkModifierType>(*mods | GDK_SHIFT_MASK);
    } else {
      std::string name = part;
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      *key = gdk_keyval_from_name(name.c_str());
    }
  }
  return *key != 0 && *key != GDK_KEY_VoidSymbol;
}

}  // namespace

bool AppIndicatorTray::themeIsDark(const std::string& theme, bool preferDark) {
  std::string name = theme.empty() ? "Adwaita" : theme;
  std::optional<std::string> variant;
  if (preferDark) variant = "dark";
  const char* forced = g_getenv("GTK_THEME");
  if (forced != nullptr && *forced != '\0') {
    name = forced;
    variant.reset();
  }
  if (auto colon = name.find(':'); colon != std::string::npos) {
    variant = name.substr(colon + 1);
    name.resize(colon);
  }
  GtkCssProvider* provider = gtk_css_provider_get_named(name.c_str(), variant ? variant->c_str() : nullptr);
  if (provider == nullptr) return preferDark;
  GtkStyleContext* style = gtk_style_context_new();
  GtkWidgetPath* path = gtk_widget_path_new();
  gtk_widget_path_append_type(path, GTK_TYPE_WINDOW);
  gtk_style_context_set_path(style, path);
  gtk_widget_path_unref(path);
  gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(provider), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  GdkRGBA text;
  bool dark = gtk_style_context_lookup_color(style, "theme_fg_color", &text) ? luminance(text) > 0.5 : preferDark;
  g_object_unref(style);
  return dark;
}

AppIndicatorTray::~AppIndicatorTray() {
  if (themeHandler_ != 0) g_signal_handler_disconnect(gtk_settings_get_default(), themeHandler_);
  if (indicator_ != nullptr) {
    g_signal_handlers_disconnect_by_data(indicator_, this);
    g_object_unref(indicator_);
  }
  if (menu_ != nullptr) {
    // The menu's popup window holds it too; destroyed, no item can call back into this tray.
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
  removeIconFolder();
}

void AppIndicatorTray::removeIconFolder() {
  if (iconFolder_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(iconFolder_, ignored);
  iconFolder_.clear();
}

void AppIndicatorTray::activated(GtkWidget*, void* data) {
  auto* binding = static_cast<Binding*>(data);
  AppIndicatorTray* self = binding->tray;
  if (self->settingMark_ || !self->onSelect_) return;
  // GTK's signal emission is C: nothing may unwind through it, and a failed entry is ignored.
  try {
    self->onSelect_(binding->id);
  } catch (...) {
  }
}

GtkWidget* AppIndicatorTray::makeMenu(const std::vector<MenuEntry>& entries) {
  GtkWidget* menu = gtk_menu_new();
  for (const auto& entry : entries) {
    GtkWidget* item = nullptr;
    switch (entry.kind) {
      case MenuEntry::Kind::Separator:
        item = gtk_separator_menu_item_new();
        break;
      case MenuEntry::Kind::Check:
        item = gtk_check_menu_item_new_with_label(entry.text.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), entry.checked);
        break;
      case MenuEntry::Kind::Submenu:
        item = gtk_menu_item_new_with_label(entry.text.c_str());
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), makeMenu(entry.entries));
        break;
      case MenuEntry::Kind::Item:
        item = gtk_menu_item_new_with_label(entry.text.c_str());
        break;
    }
    gtk_widget_set_sensitive(item, entry.enabled);
    guint key;
    GdkModifierType mods;
    if (!entry.accelerator.empty() && parseAccelerator(entry.accelerator, &key, &mods)) {
      GtkWidget* label = gtk_bin_get_child(GTK_BIN(item));
      if (GTK_IS_ACCEL_LABEL(label)) gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
    }
    if (!entry.id.empty() && entry.kind != MenuEntry::Kind::Submenu) {
      items_[entry.id] = item;
      bindings_.push_back(std::make_unique<Binding>(Binding{this, entry.id}));
      g_signal_connect(item, "activate", G_CALLBACK(activated), bindings_.back().get());
    }
    gtk_widget_show(item);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  return menu;
}

bool AppIndicatorTray::drawImages() {
  for (int image : {kTrayHostRunning, kTrayHostDown, kTrayNotSetUp}) {
    if (!face::writeTraySvg(image, iconFolder_ / (symbolicName(image) + ".svg")) ||
        !face::writeTrayPng(image, face::kWhite, iconFolder_ / (plainName(image, true) + ".png")) ||
        !face::writeTrayPng(image, face::kBlack, iconFolder_ / (plainName(image, false) + ".png")))
      return false;
  }
  return true;
}

std::string AppIndicatorTray::nameFor(int image) const {
  return hosted_ ? symbolicName(image) : plainName(image, darkTheme_);
}

std::string AppIndicatorTray::iconName() const {
  const gchar* name = indicator_ != nullptr ? app_indicator_get_icon(indicator_) : nullptr;
  return name != nullptr ? name : "";
}

void AppIndicatorTray::showImage() {
  if (indicator_ != nullptr) app_indicator_set_icon_full(indicator_, nameFor(image_).c_str(), "Zelk");
}

void AppIndicatorTray::connectionChanged(AppIndicator*, int connected, void* data) {
  auto* self = static_cast<AppIndicatorTray*>(data);
  self->hosted_ = connected != FALSE;
  // Runs before the indicator falls back to (or leaves) the status icon, which then shows this name.
  self->showImage();
}

void AppIndicatorTray::themeChanged(void* settings, void*, void* data) {
  auto* self = static_cast<AppIndicatorTray*>(data);
  gchar* theme = nullptr;
  g_object_get(settings, "gtk-theme-name", &theme, nullptr);
  const bool dark = themeIsDark(theme != nullptr ? theme : "", self->systemPrefersDark_);
  g_free(theme);
  if (dark == self->darkTheme_) return;
  self->darkTheme_ = dark;
  if (!self->hosted_) self->showImage();
}

bool AppIndicatorTray::build(const TrayIconSpec& spec, const std::vector<MenuEntry>& menu,
                             std::function<void(const std::string& id)> onSelect) {
  if (indicator_ != nullptr) return false;
  const std::filesystem::path parent = trayFolderParent();
  // Those of earlier runs that were killed or crashed; nothing else ever removes them.
  removeStaleTrayFolders(parent);
  auto folder = makeTrayFolder(parent);
  if (!folder) return false;
  iconFolder_ = *folder;
  if (!drawImages()) return false;

  id_ = spec.id;
  image_ = spec.image;
  onSelect_ = std::move(onSelect);
  settingMark_ = true;  // the marks set while building are no choices
  menu_ = makeMenu(menu);
  settingMark_ = false;
  g_object_ref_sink(menu_);

  // The app's windows later set GTK's dark preference to their own appearance; the panel keeps the
  // desktop's, as it is now.
  GtkSettings* settings = gtk_settings_get_default();
  gboolean preferDark = FALSE;
  gchar* theme = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &preferDark, "gtk-theme-name", &theme, nullptr);
  systemPrefersDark_ = preferDark != FALSE;
  darkTheme_ = themeIsDark(theme != nullptr ? theme : "", systemPrefersDark_);
  g_free(theme);
  themeHandler_ = g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(themeChanged), this);

  // Without a StatusNotifier host the indicator falls back to a status icon and looks for its icon
  // folder in the icon theme's search path, with a loop that reads past the end of that list when
  // the folder is not in it yet. Put there first, the folder is found within the list.
  gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), iconFolder_.c_str());
  indicator_ = app_indicator_new_with_path(spec.id.c_str(), nameFor(image_).c_str(),
                                           APP_INDICATOR_CATEGORY_APPLICATION_STATUS, iconFolder_.c_str());
  if (indicator_ == nullptr) return false;
  g_signal_connect(indicator_, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED, G_CALLBACK(connectionChanged), this);
  app_indicator_set_title(indicator_, spec.tooltip.c_str());
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  return true;
}

bool AppIndicatorTray::hasIcon(const std::string& id) { return indicator_ != nullptr && id == id_; }

bool AppIndicatorTray::setImage(int image, bool) {
  if (indicator_ == nullptr || image < kTrayHostRunning || image > kTrayNotSetUp) return false;
  image_ = image;
  showImage();
  return true;
}

bool AppIndicatorTray::setTooltip(const std::string& text) {
  if (indicator_ == nullptr) return false;
  app_indicator_set_title(indicator_, text.c_str());
  return true;
}

GtkWidget* AppIndicatorTray::find(const std::string& id) const {
  auto it = items_.find(id);
  return it == items_.end() ? nullptr : it->second;
}

bool AppIndicatorTray::setText(const std::string& id, const std::string& text) {
  GtkWidget* item = find(id);
  if (item == nullptr) return false;
  gtk_menu_item_set_label(GTK_MENU_ITEM(item), text.c_str());
  return true;
}

bool AppIndicatorTray::setEnabled(const std::string& id, bool enabled) {
  GtkWidget* item = find(id);
  if (item == nullptr) return false;
  gtk_widget_set_sensitive(item, enabled);
  return true;
}

bool AppIndicatorTray::setChecked(const std::string& id, bool checked) {
  GtkWidget* item = find(id);
  if (item == nullptr || !GTK_IS_CHECK_MENU_ITEM(item)) return false;
  // GTK changes a mark by activating the item; that is no choice of the user.
  settingMark_ = true;
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), checked);
  settingMark_ = false;
  return true;
}

std::optional<bool> AppIndicatorTray::checked(const std::string& id) {
  GtkWidget* item = find(id);
  if (item == nullptr || !GTK_IS_CHECK_MENU_ITEM(item)) return std::nullopt;
  return gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item)) != FALSE;
}

}  // namespace zelk
