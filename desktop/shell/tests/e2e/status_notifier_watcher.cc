#include "status_notifier_watcher.h"

namespace zelk::testing {
namespace {

// The id of the entry labelled `label` in a dbusmenu layout (ia{sv}av), or none.
std::optional<int32_t> entryId(GVariant* layout, const std::string& label) {
  int32_t id = 0;
  GVariant* properties = nullptr;
  GVariant* children = nullptr;
  g_variant_get(layout, "(i@a{sv}@av)", &id, &properties, &children);
  std::optional<int32_t> found;
  const gchar* text = nullptr;
  if (g_variant_lookup(properties, "label", "&s", &text) && label == text) found = id;
  for (gsize i = 0; !found && i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    found = entryId(child, label);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(properties);
  g_variant_unref(children);
  return found;
}

}  // namespace

FakeWatcher::FakeWatcher(const std::string& address) {
  connection_ = address.empty()
                    ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)
                    : g_dbus_connection_new_for_address_sync(
                          address.c_str(),
                          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                          nullptr, nullptr, nullptr);
  static const char* const xml =
      "<node><interface name='org.kde.StatusNotifierWatcher'>"
      "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
      "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
      "<property name='ProtocolVersion' type='i' access='read'/>"
      "</interface></node>";
  info_ = g_dbus_node_info_new_for_xml(xml, nullptr);
  static const GDBusInterfaceVTable table = {
      [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*, GVariant* parameters,
         GDBusMethodInvocation* invocation, gpointer self) {
        const gchar* path = nullptr;
        g_variant_get(parameters, "(&s)", &path);
        static_cast<FakeWatcher*>(self)->item_ = {sender, path};
        g_dbus_method_invocation_return_value(invocation, nullptr);
      },
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
         gpointer) -> GVariant* {
        return std::string(property) == "ProtocolVersion" ? g_variant_new_int32(0) : g_variant_new_boolean(TRUE);
      },
      nullptr, {}};
  registration_ = g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", info_->interfaces[0],
                                                    &table, this, nullptr, nullptr);
  owner_ = g_bus_own_name_on_connection(
      connection_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer self) { static_cast<FakeWatcher*>(self)->owned_ = true; }, nullptr,
      this, nullptr);
}

FakeWatcher::~FakeWatcher() {
  leave();
  g_dbus_connection_unregister_object(connection_, registration_);
  g_dbus_node_info_unref(info_);
  g_object_unref(connection_);
}

void FakeWatcher::leave() {
  if (owner_ != 0) g_bus_unown_name(owner_);
  owner_ = 0;
}

GVariant* FakeWatcher::call(const std::string& path, const char* interface, const char* method,
                            GVariant* parameters, const GVariantType* replyType) {
  struct Call {
    GVariant* reply = nullptr;
    bool answered = false;
  } call;
  g_dbus_connection_call(
      connection_, item_->first.c_str(), path.c_str(), interface, method, parameters, replyType,
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* call = static_cast<Call*>(data);
        call->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        call->answered = true;
      },
      &call);
  // The call's own time-out ends the wait when the item does not answer.
  while (!call.answered) g_main_context_iteration(nullptr, TRUE);
  return call.reply;
}

std::optional<std::string> FakeWatcher::itemProperty(const std::string& name) {
  GVariant* reply = call(item_->second, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()), G_VARIANT_TYPE("(v)"));
  if (reply == nullptr) return std::nullopt;
  std::optional<std::string> value;
  GVariant* inner = nullptr;
  g_variant_get(reply, "(v)", &inner);
  if (g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(inner, G_VARIANT_TYPE_OBJECT_PATH))
    value = g_variant_get_string(inner, nullptr);
  g_variant_unref(inner);
  g_variant_unref(reply);
  return value;
}

bool FakeWatcher::clickMenuEntry(const std::string& label) {
  const auto menu = itemProperty("Menu");
  if (!menu) return false;
  GVariant* layout = call(*menu, "com.canonical.dbusmenu", "GetLayout",
                          g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                          G_VARIANT_TYPE("(u(ia{sv}av))"));
  if (layout == nullptr) return false;
  GVariant* root = g_variant_get_child_value(layout, 1);
  const auto id = entryId(root, label);
  g_variant_unref(root);
  g_variant_unref(layout);
  if (!id) return false;
  GVariant* done = call(*menu, "com.canonical.dbusmenu", "Event",
                        g_variant_new("(isvu)", *id, "clicked", g_variant_new_int32(0), 0u), nullptr);
  if (done == nullptr) return false;
  g_variant_unref(done);
  return true;
}

}  // namespace zelk::testing
