// A global keyboard shortcut over keybinder (X11 key grabs). Call on the main thread after GTK is
// initialised; `pressed` runs on the main thread on each key press of the combination.
#pragma once

#include <functional>
#include <string>

namespace zelk {

// `accelerator` in GTK's form ("<Alt><Super>g"). False with `error` set when the display is not
// X11 or the combination cannot be grabbed (another program holds it).
bool bindGlobalShortcut(const std::string& accelerator, std::function<void()> pressed, std::string& error);

}  // namespace zelk
