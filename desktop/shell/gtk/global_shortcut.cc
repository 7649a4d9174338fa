#include "gtk/global_shortcut.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <keybinder.h>

#include <list>

namespace zelk {

bool bindGlobalShortcut(const std::string& accelerator, std::function<void()> pressed, std::string& error) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) {
    error = "global shortcuts need an X11 display";
    return false;
  }
  static const bool ready = (keybinder_init(), true);
  (void)ready;
  // Handlers live as long as the process: a bound shortcut is never released.
  static std::list<std::function<void()>> handlers;
  auto* handler = &handlers.emplace_back(std::move(pressed));
  bool bound = keybinder_bind(
      accelerator.c_str(),
      [](const char*, void* data) {
        try {
          (*static_cast<std::function<void()>*>(data))();
        } catch (...) {
          // A failing action must not unwind through the main loop.
        }
      },
      handler);
  if (!bound) {
    handlers.pop_back();
    error = "the key combination " + accelerator + " could not be grabbed";
  }
  return bound;
}

}  // namespace zelk
