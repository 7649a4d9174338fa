// The menu-bar menu: its 18 entries as a model (tray.h), the tray icon built with it, and the
// handler that runs the chosen entry. What the entries and the menu's threads ask of host control
// and of the updater goes through MenuBarHooks (menu_hooks.h): hostMenuBarHooks fills the
// host-control ones, start-up adds the updater's, and setupMenuBar sets them as the app's parts
// with the Tray. "Restart Zelk" goes through the app's HostRestart, which the pages share.
//
// menubar/ holds the menu bar: this menu, its background threads (status_loop.h) and the tray
// report to the host (tray_report.h).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app_handle.h"
#include "host/host_restart.h"
#include "menu_hooks.h"
#include "tray.h"

namespace zelk {

// The host-control hooks over host.h for this app's configuration; the updater's are left empty.
MenuBarHooks hostMenuBarHooks(App& app);
// The app's restart of the host, over `restart` (none: host.h's restartZelk for the app's
// configuration), whose "Restart Zelk" entry reads "Restarting Zelk…" while one is under way.
std::shared_ptr<HostRestart> menuHostRestart(App& app, HostRestart::Restart restart = {});
// `hooks` with the updater's filled over the app's UpdaterState and updates.json in the state folder.
MenuBarHooks withUpdaterHooks(App& app, MenuBarHooks hooks);

// The 18 entries in menu order, with the "Appearance" submenu (which sets its items on the app).
std::vector<MenuEntry> buildMenu(App& app);

// Sets `hooks` and `tray` on the app, builds the menu and the tray icon "zelk" (tooltip "Zelk", image 1,
// a template image, the menu also on a left click) with onMenu as its handler. False when the tray
// could not be built: the app cannot start without its menu.
bool setupMenuBar(App& app, std::shared_ptr<Tray> tray, MenuBarHooks hooks);

// Runs the entry with that id, on the main thread. What waits on another program (Open logs,
// Restart Zelk, the update's apply) goes on a thread of its own; Restart Zelk joins a restart under
// way (App::hostRestart), and its outcome comes back to the main loop once.
void onMenu(App& app, const std::string& id);

// What "Quit Zelk" does: QUITTING set, the app ended with exit code 0. Main thread.
void quit(App& app);

}  // namespace zelk
