// The menu-bar menu: its 18 entries as a model (tray.h), the tray icon built with it, and the
// handler that runs the chosen entry. What the entries and the menu's threads ask of host control
// and of the updater goes through MenuBarHooks: hostMenuBarHooks fills the host-control ones,
// start-up adds the updater's, and setupMenuBar registers them as managed state with the Tray.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_handle.h"
#include "host/host.h"
#include "tray.h"

namespace zelk {

// A copy of the updater's phase as the update line shows it.
struct UpdatePhase {
  std::string name = "idle";  // the phase's wire name: idle, checking, uptodate, downloading, ready, installing, failed
  int percent = 0;            // downloading only
  std::string text;           // ready: the update's version; failed: the message
  std::string menuText;       // the phase's menu line for the running version
  // Same variant, and for downloading the same percent, for ready and failed the same text.
  bool sameAs(const UpdatePhase& other) const;
};

struct MenuBarHooks {
  // Host control (hostMenuBarHooks).
  std::string version;                                     // the app's version text
  std::function<void()> openLogs;                          // open the host's logs; an error is dropped
  std::function<std::string()> restartZelk;                // restart the host: the success or error text
  std::function<DaemonStatus()> probe;                     // the health probe of the host's port
  std::function<std::filesystem::path()> hostLaunchAgent;  // the host's launch-agent file

  // The updater.
  std::function<void(bool userAsked)> spawnCheck;  // start an update check
  std::function<void()> applyUpdate;               // apply the pending update, asked from the menu
  std::function<bool()> betaSaved;                 // the channel saved in updates.json is beta
  // A channel switch: save it in updates.json, note it for the next tray report, drop the pending
  // update and set the phase back to idle.
  std::function<void(bool beta)> changeChannel;
  std::function<UpdatePhase()> updatePhase;        // the updater's phase, copied under its lock
  std::function<void()> trayReport;                // one report to the host's tray endpoint
};

// The host-control hooks over host.h for this app's configuration; the updater's are left empty.
MenuBarHooks hostMenuBarHooks(App& app);
// `hooks` with the updater's filled over the app's UpdaterState and updates.json in the state folder.
MenuBarHooks withUpdaterHooks(App& app, MenuBarHooks hooks);

// The managed hooks, or a set with none filled when start-up registered none.
const MenuBarHooks& menuBarHooks(App& app);
// The managed Tray, or null.
Tray* findTray(App& app);

// The 18 entries in menu order, with the "Appearance" submenu (which registers its items).
std::vector<MenuEntry> buildMenu(App& app);

// Registers `hooks` and `tray`, builds the menu and the tray icon "zelk" (tooltip "Zelk", image 1,
// a template image, the menu also on a left click) with onMenu as its handler. False when the tray
// could not be built: the app cannot start without its menu.
bool setupMenuBar(App& app, std::shared_ptr<Tray> tray, MenuBarHooks hooks);

// Runs the entry with that id, on the main thread.
void onMenu(App& app, const std::string& id);

}  // namespace zelk
