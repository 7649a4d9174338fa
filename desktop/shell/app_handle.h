// The app handle every part of zelk-desktop is given: the configuration, the shell (windows and
// events) and the app's parts, each one named and typed, set at start-up (tests set the ones they
// use) and replaced by a later set. A part every caller relies on (updater state, bridge, files,
// host restart) throws std::logic_error when it was never set; the others answer null and their
// callers carry on without them.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "config.h"
#include "shell.h"

namespace zelk {

class HostRestart;
class PeriodicThread;
class Tray;
class WindowExtras;
struct MenuBarHooks;
namespace appearance {
struct Items;
}
namespace chat {
class Bridge;
}
namespace files {
class Files;
}
namespace updates {
struct UpdaterHooks;
struct UpdaterState;
}  // namespace updates

class App {
 public:
  App(Config config, Shell& shell) : config_(std::move(config)), shell_(shell) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const Config& config() const { return config_; }
  Shell& shell() { return shell_; }

  // The updater's state (updates/updater_state.h).
  updates::UpdaterState& updaterState();
  void setUpdaterState(std::shared_ptr<updates::UpdaterState> state);
  // The bridge relay of the chat and settings windows (chat/bridge.h).
  chat::Bridge& bridge();
  void setBridge(std::shared_ptr<chat::Bridge> bridge);
  // Handed and saved files (files/files.h).
  files::Files& files();
  void setFiles(std::shared_ptr<files::Files> files);
  // The host's restart, one at a time, that the menu and the pages share (host/host_restart.h).
  HostRestart& hostRestart();
  void setHostRestart(std::shared_ptr<HostRestart> restart);

  // Window requests beyond Shell (window_extras.h); without them each counts as failed.
  WindowExtras* windowExtras();
  void setWindowExtras(std::shared_ptr<WindowExtras> extras);
  // The menu-bar item (tray.h) and what its menu asks of the app (menu_hooks.h); none before the
  // menu bar is set up.
  Tray* tray();
  void setTray(std::shared_ptr<Tray> tray);
  const MenuBarHooks* menuBarHooks();
  void setMenuBarHooks(std::shared_ptr<const MenuBarHooks> hooks);
  // The check items of the "Appearance" submenu (appearance/appearance.h); none before it is built.
  appearance::Items* appearanceItems();
  void setAppearanceItems(std::shared_ptr<appearance::Items> items);
  // What the updater asks of the rest of the app and the system (updates/updater_hooks.h); none:
  // the real ones.
  const updates::UpdaterHooks* updaterHooks();
  void setUpdaterHooks(std::shared_ptr<const updates::UpdaterHooks> hooks);

  // Keeps one of the menu bar's endless threads for the life of the app.
  void keepThread(std::shared_ptr<PeriodicThread> thread);

 private:
  const Config config_;
  Shell& shell_;
  std::mutex lock_;  // guards the members below, not the parts they point to
  std::shared_ptr<updates::UpdaterState> updaterState_;
  std::shared_ptr<chat::Bridge> bridge_;
  std::shared_ptr<files::Files> files_;
  std::shared_ptr<WindowExtras> windowExtras_;
  std::shared_ptr<Tray> tray_;
  std::shared_ptr<const MenuBarHooks> menuBarHooks_;
  std::shared_ptr<appearance::Items> appearanceItems_;
  std::shared_ptr<const updates::UpdaterHooks> updaterHooks_;
  // Declared last so that they stop before the parts they use go away; a restart's thread tells
  // the menu and the pages how it went.
  std::shared_ptr<HostRestart> hostRestart_;
  std::vector<std::shared_ptr<PeriodicThread>> threads_;
};

}  // namespace zelk
