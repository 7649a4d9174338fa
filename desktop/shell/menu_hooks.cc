#include "menu_hooks.h"

#include <stdexcept>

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
  try {
    return app.state<MenuBarHooks>();
  } catch (const std::logic_error&) {
    return none;
  }
}

Tray* findTray(App& app) {
  try {
    return &app.state<Tray>();
  } catch (const std::logic_error&) {
    return nullptr;
  }
}

}  // namespace zelk
