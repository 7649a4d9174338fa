#include "gtk/appindicator_tray.h"

#include <cairo.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <system_error>

namespace zelk {
namespace {

constexpr int kSize = 36;

std::string imageName(int image) { return "zelk-tray-" + std::to_string(image); }

void roundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

void crossEye(cairo_t* cr, double cx, double cy) {
  cairo_move_to(cr, cx - 2.5, cy - 2.5);
  cairo_line_to(cr, cx + 2.5, cy + 2.5);
  cairo_move_to(cr, cx + 2.5, cy - 2.5);
  cairo_line_to(cr, cx - 2.5, cy + 2.5);
  cairo_set_line_width(cr, 2);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_stroke(cr);
}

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

bool AppIndicatorTray::drawImage(int image, const std::filesystem::path& file) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kSize, kSize);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgba(cr, 0, 0, 0, 1);

  // The face: a rounded outline 3 px wide over x 3–32, y 6–29.
  roundedRect(cr, 4.5, 7.5, 27, 21, 6);
  cairo_set_line_width(cr, 3);
  cairo_stroke(cr);
  if (image == kTrayHostDown) {
    crossEye(cr, 12.5, 17.5);
    crossEye(cr, 22.5, 19.5);
  } else {
    roundedRect(cr, 10, 11, 5, 12, 2.5);  // the left eye, longer and higher
    roundedRect(cr, 20, 16, 5, 8, 2.5);
    cairo_fill(cr);
  }
  if (image == kTrayNotSetUp) {
    // A badge on the top-right corner, the outline cut away around it.
    cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
    cairo_arc(cr, 29.5, 6.5, 6.5, 0, 2 * M_PI);
    cairo_fill(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    cairo_arc(cr, 29.5, 6.5, 4.5, 0, 2 * M_PI);
    cairo_fill(cr);
  }
  cairo_destroy(cr);
  bool ok = cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS &&
            cairo_surface_write_to_png(surface, file.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return ok;
}

AppIndicatorTray::~AppIndicatorTray() {
  if (indicator_ != nullptr) g_object_unref(indicator_);
  if (menu_ != nullptr) {
    // The menu's popup window holds it too; destroyed, no item can call back into this tray.
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
  if (!iconFolder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(iconFolder_, ignored);
  }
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

bool AppIndicatorTray::build(const TrayIconSpec& spec, const std::vector<MenuEntry>& menu,
                             std::function<void(const std::string& id)> onSelect) {
  if (indicator_ != nullptr) return false;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string pattern = std::string(runtime != nullptr && *runtime != '\0' ? runtime : "/tmp") + "/zelk-tray-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return false;
  iconFolder_ = pattern;
  for (int image : {kTrayHostRunning, kTrayHostDown, kTrayNotSetUp}) {
    if (!drawImage(image, iconFolder_ / (imageName(image) + ".png"))) return false;
  }

  id_ = spec.id;
  onSelect_ = std::move(onSelect);
  settingMark_ = true;  // the marks set while building are no choices
  menu_ = makeMenu(menu);
  settingMark_ = false;
  g_object_ref_sink(menu_);

  // Without a StatusNotifier host the indicator falls back to a status icon and looks for its icon
  // folder in the icon theme's search path, with a loop that reads past the end of that list when
  // the folder is not in it yet. Put there first, the folder is found within the list.
  gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), iconFolder_.c_str());
  indicator_ = app_indicator_new_with_path(spec.id.c_str(), imageName(spec.image).c_str(),
                                           APP_INDICATOR_CATEGORY_APPLICATION_STATUS, iconFolder_.c_str());
  if (indicator_ == nullptr) return false;
  app_indicator_set_title(indicator_, spec.tooltip.c_str());
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  return true;
}

bool AppIndicatorTray::hasIcon(const std::string& id) { return indicator_ != nullptr && id == id_; }

bool AppIndicatorTray::setImage(int image, bool) {
  if (indicator_ == nullptr || image < kTrayHostRunning || image > kTrayNotSetUp) return false;
  app_indicator_set_icon_full(indicator_, imageName(image).c_str(), "Zelk");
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
