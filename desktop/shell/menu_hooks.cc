#include "menu_hooks.h"

#include "app_handle.h"

namespace zelk {

bool UpdatePhase::sameAs(const UpdatePhase& other) const {
  if (name != other.name) return false;
  if (name == "downloading") return percent == other.percent;
  if (name == "ready" || name == "failed") return text == other.text;
  return true;
}

const MenuBarHooks& menuBarHooks(App& app) {
  static const MenuBarHooks none;
  const MenuBarHooks* hooks = app.menuBarHooks();
  return hooks != nullptr ? *hooks : none;
}

Tray* findTray(App& app) { return app.tray(); }

}  // namespace zelk
