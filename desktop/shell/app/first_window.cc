#include "app/first_window.h"

namespace zelk {

FirstWindow screenWindow(const std::string& screen) {
  if (screen == "chat") return {FirstWindow::Kind::Chat, std::nullopt};
  // "settings", "settings:" and "settingsX..." all open the settings window; only a ":" as the
  // ninth byte gives a pane.
  if (screen.size() >= 8 && screen.compare(0, 8, "settings") == 0) {
    if (screen.size() >= 9 && screen[8] == ':') return {FirstWindow::Kind::Settings, screen.substr(9)};
    return {FirstWindow::Kind::Settings, std::nullopt};
  }
  return {FirstWindow::Kind::Setup, screen};
}

FirstWindow firstWindow(const Config& config, bool background, bool launchAgentExists) {
  if (config.screen) return screenWindow(*config.screen);
  return defaultWindow(config, background, launchAgentExists);
}

FirstWindow defaultWindow(const Config& config, bool background, bool launchAgentExists) {
  const bool installed = (config.bundle && config.live) ? launchAgentExists : true;
  if (background && installed) return {FirstWindow::Kind::None, std::nullopt};
  return {FirstWindow::Kind::Setup, std::nullopt};
}

}  // namespace zelk
