// The StatusNotifierWatcher of a panel, reduced to what an item needs to register, and the panel's
// side of the registered item: its properties, and its menu (com.canonical.dbusmenu), whose entries
// it clicks as a panel does. Every call turns the default main context while it waits, so the item
// may live in the test's own process or in another one.
#pragma once

#include <gio/gio.h>

#include <optional>
#include <string>
#include <utility>

namespace zelk::testing {

class FakeWatcher {
 public:
  // On the session bus at `address`; the empty text: the one DBUS_SESSION_BUS_ADDRESS names.
  explicit FakeWatcher(const std::string& address = {});
  ~FakeWatcher();
  FakeWatcher(const FakeWatcher&) = delete;
  FakeWatcher& operator=(const FakeWatcher&) = delete;

  // Whether the watcher's name is owned, so that items register with it.
  bool owned() const { return owned_; }
  void leave();
  // The item that registered: its bus name and object path.
  const std::optional<std::pair<std::string, std::string>>& item() const { return item_; }

  // A text (or object path) property of the registered item, read as a host reads it.
  std::optional<std::string> itemProperty(const std::string& name);
  // Clicks the entry labelled `label` in the registered item's menu; false when it has none.
  bool clickMenuEntry(const std::string& label);

 private:
  // A method call's reply (to be unreffed), or null when it failed.
  GVariant* call(const std::string& path, const char* interface, const char* method, GVariant* parameters,
                 const GVariantType* replyType);

  GDBusConnection* connection_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  guint registration_ = 0, owner_ = 0;
  bool owned_ = false;
  std::optional<std::pair<std::string, std::string>> item_;
};

}  // namespace zelk::testing
