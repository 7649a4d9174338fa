// Notifications from the GTK shell, on the tests' own session bus: a notification service played
// by the test gets them as from the app; with none there, the body goes to standard error.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "gtk/gtk_shell.h"
#include "support/main_loop.h"

namespace zelk {
namespace {

using testing::spinMainLoop;

constexpr const char* kService = "org.freedesktop.Notifications";

struct Shown {
  std::string app, icon, summary, body, desktopEntry;
  bool operator==(const Shown&) const = default;
};
void PrintTo(const Shown& s, std::ostream* out) {
  *out << '{' << s.app << ", " << s.icon << ", \"" << s.summary << "\", \"" << s.body << "\", " << s.desktopEntry << '}';
}

// The notification service of a desktop, reduced to Notify; it records what it was asked to show.
class FakeNotifications {
 public:
  FakeNotifications() {
    connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    static const char* const xml =
        "<node><interface name='org.freedesktop.Notifications'><method name='Notify'>"
        "<arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
        "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/>"
        "</method></interface></node>";
    info_ = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable table = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
           GDBusMethodInvocation* invocation, gpointer self) {
          const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
          guint32 replaces = 0;
          gint32 expiry = 0;
          GVariantIter* actions = nullptr;
          GVariant* hints = nullptr;
          g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                        &expiry);
          const gchar* entry = nullptr;
          g_variant_lookup(hints, "desktop-entry", "&s", &entry);
          static_cast<FakeNotifications*>(self)->shown_.push_back({app, icon, summary, body, entry ? entry : ""});
          g_variant_iter_free(actions);
          g_variant_unref(hints);
          g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
        },
        nullptr, nullptr, {}};
    registration_ = g_dbus_connection_register_object(connection_, "/org/freedesktop/Notifications",
                                                      info_->interfaces[0], &table, this, nullptr, nullptr);
    owner_ = g_bus_own_name_on_connection(
        connection_, kService, G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer self) { static_cast<FakeNotifications*>(self)->owned_ = true; },
        nullptr, this, nullptr);
  }
  ~FakeNotifications() {
    g_bus_unown_name(owner_);
    g_dbus_connection_unregister_object(connection_, registration_);
    g_dbus_node_info_unref(info_);
    g_object_unref(connection_);
  }

  bool owned() const { return owned_; }
  const std::vector<Shown>& shown() const { return shown_; }

 private:
  GDBusConnection* connection_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  guint registration_ = 0, owner_ = 0;
  bool owned_ = false;
  std::vector<Shown> shown_;
};

// Whether the bus would start a notification service of the machine's when asked.
bool serviceActivatable() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "ListActivatableNames", nullptr,
                                                G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  bool found = false;
  if (reply) {
    GVariantIter* names = nullptr;
    g_variant_get(reply, "(as)", &names);
    const gchar* name = nullptr;
    while (g_variant_iter_loop(names, "&s", &name)) found = found || std::string(name) == kService;
    g_variant_iter_free(names);
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return found;
}

// Notifies as the menu does, from a thread of its own, while this thread turns the main loop that
// the test's service answers on; what went to standard error meanwhile.
std::string notifyFromAnotherThread(GtkShell& shell, const std::string& title, const std::string& body) {
  std::atomic<bool> done{false};
  ::testing::internal::CaptureStderr();
  std::thread sender([&] {
    shell.notify(title, body);
    done = true;
  });
  const bool ended = spinMainLoop([&] { return done.load(); });
  sender.join();
  std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ended);
  return errors;
}

TEST(DesktopNotification, TheServiceShowsItAsFromTheApp) {
  FakeNotifications service;
  ASSERT_TRUE(spinMainLoop([&] { return service.owned(); }));
  PageStore pages({});
  GtkShell shell(pages, "");

  EXPECT_EQ(notifyFromAnotherThread(shell, "Couldn't open the logs", "Couldn't open /state/logs: it doesn't exist."),
            "");
  // The bus carries UTF-8 only: a byte that is none is replaced.
  EXPECT_EQ(notifyFromAnotherThread(shell, "Couldn't open the logs", "Couldn't open /st\xFF" "ate/logs."), "");
  EXPECT_EQ(service.shown(),
            (std::vector<Shown>{
                {"Zelk", "zelk-desktop", "Couldn't open the logs", "Couldn't open /state/logs: it doesn't exist.",
                 "zelk-desktop"},
                {"Zelk", "zelk-desktop", "Couldn't open the logs", "Couldn't open /st\uFFFDate/logs.", "zelk-desktop"},
            }));
}

TEST(DesktopNotification, WithoutAServiceTheBodyGoesToStandardError) {
  if (serviceActivatable()) GTEST_SKIP() << "this machine's bus starts a notification service of its own";
  PageStore pages({});
  GtkShell shell(pages, "");
  EXPECT_EQ(notifyFromAnotherThread(shell, "Couldn't open the logs", "Couldn't open /state/logs: it doesn't exist."),
            "Couldn't open /state/logs: it doesn't exist.\n");
}

}  // namespace
}  // namespace zelk
