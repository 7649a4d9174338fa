// What the menu bar's entries and threads ask of host control and of the updater, as replaceable
// functions (MenuBarHooks), with the updater's phase as the update line shows it (UpdatePhase).
// Start-up fills them (menubar/menu.h) and sets them on the app with the Tray; appearance, the
// updater and the status loop reach both through the accessors below without knowing the menu.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "daemon_status.h"
#include "tray.h"

namespace zelk {

class App;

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
  std::function<std::optional<std::string>()> openLogs;    // open the host's logs: none, or why they didn't open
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

// The app's hooks, or a set with none filled when start-up set none.
const MenuBarHooks& menuBarHooks(App& app);
// The app's Tray, or null.
Tray* findTray(App& app);

}  // namespace zelk
