// The tray icon as a panel shows it, on a session bus of the tests' own. With a StatusNotifier
// host (a watcher played by the test) the indicator offers symbolic icons for the host to recolour;
// without one it falls back to an old-style status icon, whose image is drawn for the GTK theme:
// rendered in a window of that theme, the image must stand out from the window's colour.
#include "gtk/appindicator_tray.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "e2e/desktop_run.h"
#include "e2e/status_notifier_watcher.h"
#include "support/main_loop.h"

namespace zelk {
namespace {

using testing::FakeWatcher;
using testing::spinMainLoop;

// Every test of this program talks to a bus no other program shares, with no StatusNotifier host
// unless a test plays one.
class OwnBus : public ::testing::Environment {
 public:
  void SetUp() override {
    bus_ = std::make_unique<testing::PrivateBus>();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
  }
  void TearDown() override { bus_.reset(); }

 private:
  std::unique_ptr<testing::PrivateBus> bus_;
};
const auto* const kOwnBus = ::testing::AddGlobalTestEnvironment(new OwnBus);

// WCAG relative luminance and contrast ratio.
double channel(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }
double luminance(double r, double g, double b) { return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b); }
double contrast(double a, double b) { return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05); }

struct Rendered {
  double panel = 0;  // the window's luminance, where the image leaves it bare
  double ink = 0;    // the image's luminance that differs most from it
};

// The icon `name` as a status icon shows it: an image of that name at panel size, in a window of
// the current GTK theme.
Rendered renderInTheme(const std::string& name) {
  GtkWidget* window = gtk_offscreen_window_new();
  GtkWidget* image = gtk_image_new_from_icon_name(name.c_str(), GTK_ICON_SIZE_LARGE_TOOLBAR);
  gtk_image_set_pixel_size(GTK_IMAGE(image), 24);
  gtk_widget_set_margin_start(image, 4);
  gtk_widget_set_margin_top(image, 4);
  gtk_container_add(GTK_CONTAINER(window), image);
  gtk_widget_show_all(window);
  spinMainLoop([&] { return gtk_widget_get_mapped(window); });
  const int width = gtk_widget_get_allocated_width(window), height = gtk_widget_get_allocated_height(window);
  std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> shot(
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height), cairo_surface_destroy);
  cairo_t* cr = cairo_create(shot.get());
  gtk_widget_draw(window, cr);
  cairo_destroy(cr);
  gtk_widget_destroy(window);
  cairo_surface_flush(shot.get());
  const unsigned char* pixels = cairo_image_surface_get_data(shot.get());
  const int stride = cairo_image_surface_get_stride(shot.get());
  auto at = [&](int x, int y) {
    const uint32_t p = reinterpret_cast<const uint32_t*>(pixels + y * stride)[x];  // opaque: the window paints it all
    return luminance(((p >> 16) & 0xFF) / 255.0, ((p >> 8) & 0xFF) / 255.0, (p & 0xFF) / 255.0);
  };
  Rendered out;
  out.panel = at(1, 1);
  out.ink = out.panel;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      if (std::abs(at(x, y) - out.panel) > std::abs(out.ink - out.panel)) out.ink = at(x, y);
  return out;
}

class TrayPanelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)); }

  TrayPanelTest() {
    g_object_get(gtk_settings_get_default(), "gtk-theme-name", &savedTheme_, "gtk-application-prefer-dark-theme",
                 &savedDark_, nullptr);
  }
  ~TrayPanelTest() override {
    g_object_set(gtk_settings_get_default(), "gtk-theme-name", savedTheme_, "gtk-application-prefer-dark-theme",
                 savedDark_, nullptr);
    g_free(savedTheme_);
  }

  static void useTheme(const char* theme, bool preferDark) {
    g_object_set(gtk_settings_get_default(), "gtk-theme-name", theme, "gtk-application-prefer-dark-theme",
                 preferDark ? TRUE : FALSE, nullptr);
  }

  bool build(AppIndicatorTray& tray, int image = kTrayHostDown) {
    return tray.build({"zelk-panel-test", "Zelk", image, true, true}, {MenuEntry::item("quit", "Quit Zelk")},
                      [](const std::string&) {});
  }

 private:
  gchar* savedTheme_ = nullptr;
  gboolean savedDark_ = FALSE;
};

struct ThemeCase {
  const char* name;
  const char* theme;
  bool preferDark;
  const char* icon;
};

const ThemeCase kThemes[] = {
    {"light Adwaita", "Adwaita", false, "zelk-tray-1-dark"},
    {"Adwaita preferring dark", "Adwaita", true, "zelk-tray-1-light"},
    {"HighContrast", "HighContrast", false, "zelk-tray-1-dark"},
    {"HighContrastInverse", "HighContrastInverse", false, "zelk-tray-1-light"},
};

TEST_F(TrayPanelTest, TheFallbackIconStandsOutFromTheThemesPanel) {
  for (const ThemeCase& c : kThemes) {
    SCOPED_TRACE(c.name);
    useTheme(c.theme, c.preferDark);
    AppIndicatorTray tray;
    ASSERT_TRUE(build(tray));
    EXPECT_EQ(tray.iconName(), c.icon);
    Rendered shown = renderInTheme(tray.iconName());
    // The contrast that marks a control as visible; black on a dark panel gives about 1.7.
    EXPECT_GE(contrast(shown.ink, shown.panel), 3.0) << "panel " << shown.panel << ", image " << shown.ink;
  }
}

TEST_F(TrayPanelTest, TheFallbackIconFollowsAThemeChange) {
  useTheme("Adwaita", false);
  AppIndicatorTray tray;
  ASSERT_TRUE(build(tray, kTrayHostRunning));
  EXPECT_EQ(tray.iconName(), "zelk-tray-0-dark");
  useTheme("HighContrastInverse", false);
  EXPECT_EQ(tray.iconName(), "zelk-tray-0-light");
  ASSERT_TRUE(tray.setImage(kTrayNotSetUp, true));
  EXPECT_EQ(tray.iconName(), "zelk-tray-2-light");
  useTheme("Adwaita", false);
  EXPECT_EQ(tray.iconName(), "zelk-tray-2-dark");
}

// A window asking for the dark variant (the app's own appearance) says nothing about the panel.
TEST_F(TrayPanelTest, TheAppsOwnDarkPreferenceLeavesTheFallbackIconAlone) {
  useTheme("Adwaita", false);
  AppIndicatorTray tray;
  ASSERT_TRUE(build(tray));
  useTheme("Adwaita", true);
  EXPECT_EQ(tray.iconName(), "zelk-tray-1-dark");
}

TEST_F(TrayPanelTest, AStatusNotifierHostGetsSymbolicIconsFromTheTraysFolder) {
  FakeWatcher watcher;
  ASSERT_TRUE(spinMainLoop([&] { return watcher.owned(); }));
  useTheme("Adwaita", false);
  AppIndicatorTray tray;
  ASSERT_TRUE(build(tray));
  ASSERT_TRUE(spinMainLoop([&] { return watcher.item().has_value() && tray.iconName() == "zelk-tray-1-symbolic"; }))
      << tray.iconName();

  const auto folder = watcher.itemProperty("IconThemePath");
  ASSERT_TRUE(folder);
  EXPECT_EQ(std::filesystem::path(*folder), tray.iconFolder());
  EXPECT_EQ(watcher.itemProperty("IconName"), "zelk-tray-1-symbolic");
  for (int image : {kTrayHostRunning, kTrayHostDown, kTrayNotSetUp})
    EXPECT_TRUE(std::filesystem::is_regular_file(*folder + "/zelk-tray-" + std::to_string(image) + "-symbolic.svg"));

  ASSERT_TRUE(tray.setImage(kTrayNotSetUp, true));
  EXPECT_EQ(watcher.itemProperty("IconName"), "zelk-tray-2-symbolic");
  // A theme change is the host's to follow.
  useTheme("HighContrastInverse", false);
  EXPECT_EQ(watcher.itemProperty("IconName"), "zelk-tray-2-symbolic");

  // The host goes away: the status icon that takes over gets the image drawn for the theme.
  watcher.leave();
  ASSERT_TRUE(spinMainLoop([&] { return tray.iconName() == "zelk-tray-2-light"; })) << tray.iconName();
}

}  // namespace
}  // namespace zelk
