#include "menubar/menu.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "app_values.h"
#include "appearance/appearance.h"
#include "chat/windows.h"
#include "host/host.h"
#include "host/host_restart.h"
#include "menubar/tray_report.h"
#include "setup/setup_window.h"
#include "updates/apply.h"
#include "updates/check.h"
#include "updates/records.h"
#include "updates/updater_state.h"

namespace zelk {
namespace {

MenuEntry item(const char* id, std::string text, bool enabled = true) {
  return MenuEntry::item(id, std::move(text), enabled);
}

MenuEntry separator() { return MenuEntry::separator(); }

// Runs `work` on a thread of its own, one per click, so that the menu stays responsive; what
// `work` throws ends only that thread. The error when no thread could be started.
std::optional<std::string> startWorker(std::function<void()> work) {
  try {
    std::thread([work = std::move(work)] {
      try {
        work();
      } catch (...) {
      }
    }).detach();
    return std::nullopt;
  } catch (const std::system_error& error) {
    return error.what();
  }
}

// Runs the apply on a thread of its own so that the menu stays responsive; nothing escapes it, and a
// thread that cannot be started ends the app.
void startApply(App& app) {
  auto apply = menuBarHooks(app).applyUpdate;
  if (!apply) return;
  if (auto error = startWorker(apply)) {
    // Without its thread the update could not be applied from the menu at all.
    std::fprintf(stderr, "the update thread couldn't be started: %s\n", error->c_str());
    std::abort();
  }
}

constexpr const char* kLogsFailedTitle = "Couldn't open the logs";

// The opener is watched for its grace on a thread of its own, one per click, so that the menu
// stays responsive; no page is there to show a failure, so the user is told by a notification.
void startOpenLogs(App& app) {
  auto openLogs = menuBarHooks(app).openLogs;
  if (!openLogs) return;
  Shell& shell = app.shell();
  const auto error = startWorker([openLogs, &shell] {
    if (auto failed = openLogs()) shell.notify(kLogsFailedTitle, *failed);
  });
  if (error) std::fprintf(stderr, "the logs couldn't be opened: %s\n", error->c_str());
}

// The setup window at "status", and every window told how the restart went.
void showRestarted(App& app, const std::string& result) {
  showMain(app, "status");
  app.shell().emitAll("notice", result);
}

constexpr const char* kRestartText = "Restart Zelk";
constexpr const char* kRestartingText = "Restarting Zelk\u2026";

// Clicks while a restart is under way join it, whoever started it: the menu shows its outcome
// once, from the main loop, when it is known.
void startRestart(App& app) {
  try {
    app.hostRestart().request(
        [&app](const HostOutcome& outcome) {
          app.shell().runOnMain([&app, text = outcome.text] { showRestarted(app, text); });
        },
        "menu");
  } catch (const std::system_error& error) {
    std::fprintf(stderr, "Zelk couldn't be restarted: %s\n", error.what());
  }
}

}  // namespace

MenuBarHooks hostMenuBarHooks(App& app) {
  MenuBarHooks hooks;
  hooks.version = app::kVersion;
  hooks.openLogs = [&app] { return openLogs(app.config()); };
  hooks.probe = [&app] { return probeDaemon(Config::daemonPort(app.config())); };
  hooks.hostLaunchAgent = [] { return launchAgent("com.corvane.host"); };
  return hooks;
}

std::shared_ptr<HostRestart> menuHostRestart(App& app, HostRestart::Restart restart) {
  if (!restart) restart = [&app] { return restartZelk(app.config()); };
  return std::make_shared<HostRestart>(std::move(restart), [&app](bool underWay) {
    app.shell().runOnMain([&app, underWay] {
      if (Tray* tray = findTray(app)) tray->setText("restart", underWay ? kRestartingText : kRestartText);
    });
  });
}

MenuBarHooks withUpdaterHooks(App& app, MenuBarHooks hooks) {
  hooks.spawnCheck = [&app](bool userAsked) { updates::spawnCheck(app, userAsked); };
  hooks.applyUpdate = [&app] { updates::applyUpdate(app, true, false); };
  hooks.betaSaved = [&app] { return updates::loadSettings(app.config().stateDir).channel == updates::Channel::Beta; };
  // Each updater lock is taken on its own; the phase is set with none held.
  hooks.changeChannel = [&app](bool beta) {
    const updates::Channel channel = beta ? updates::Channel::Beta : updates::Channel::Stable;
    updates::changeSettings(app.config().stateDir, [channel](updates::Settings& settings) { settings.channel = channel; });
    auto& state = app.updaterState();
    state.setChannel.set(channel);
    state.pending.set(std::nullopt);
    updates::setPhase(app, updates::Phase::idle());
  };
  hooks.updatePhase = [&app] {
    const updates::Phase phase = app.updaterState().phase.get();
    UpdatePhase shown;
    shown.name = updates::wireName(phase);
    shown.percent = phase.percent();
    shown.text = phase.text();
    shown.menuText = updates::menuText(phase, app::kVersion);
    return shown;
  };
  hooks.trayReport = [&app] { traySync(app); };
  return hooks;
}

std::vector<MenuEntry> buildMenu(App& app) {
  const MenuBarHooks& hooks = menuBarHooks(app);
  MenuEntry chat = item("chat", "Open chat");
  chat.accelerator = "Alt+Cmd+G";
  MenuEntry beta = MenuEntry::check("upd-beta", "Beta updates", hooks.betaSaved ? hooks.betaSaved() : false);
  return {
      item("status", "Zelk: checking\u2026", false),
      separator(),
      chat,
      item("settings", "Settings\u2026"),
      item("open", "Open Zelk\u2026"),
      item("pair", "Pair an iPhone\u2026"),
      item("tailscale", "Set up Tailscale\u2026"),
      item("logs", "Open logs"),
      item("restart", kRestartText),
      appearance::submenu(app),
      separator(),
      item("upd-status", "Zelk " + hooks.version, false),
      item("upd-check", "Check for updates\u2026"),
      item("upd-apply", "Restart to update", false),
      beta,
      separator(),
      item("uninstall", "Uninstall Zelk\u2026"),
      item("quit", "Quit Zelk"),
  };
}

bool setupMenuBar(App& app, std::shared_ptr<Tray> tray, MenuBarHooks hooks) {
  if (!tray) return false;
  app.setMenuBarHooks(std::make_shared<MenuBarHooks>(std::move(hooks)));
  app.setTray(tray);
  std::vector<MenuEntry> menu = buildMenu(app);
  TrayIconSpec spec{"zelk", "Zelk", kTrayHostDown, true, true};
  return tray->build(spec, menu, [&app](const std::string& id) { onMenu(app, id); });
}

void onMenu(App& app, const std::string& id) {
  const MenuBarHooks& hooks = menuBarHooks(app);
  if (id == "chat") {
    chat::show(app);
  } else if (id == "settings") {
    chat::showSettings(app, std::nullopt);
  } else if (id == "open") {
    showMain(app, std::nullopt);
  } else if (id == "pair" || id == "tailscale" || id == "uninstall") {
    showMain(app, id);
  } else if (id == "logs") {
    startOpenLogs(app);
  } else if (id == "restart") {
    startRestart(app);
  } else if (id == "quit") {
    quit(app);
  } else if (id == "upd-check") {
    if (hooks.spawnCheck) hooks.spawnCheck(true);
  } else if (id == "upd-apply") {
    startApply(app);
  } else if (id == "upd-beta") {
    Tray* tray = findTray(app);
    bool beta = tray != nullptr && tray->checked("upd-beta").value_or(false);
    if (hooks.changeChannel) hooks.changeChannel(beta);
    if (hooks.spawnCheck) hooks.spawnCheck(true);
  } else {
    appearance::onMenu(app, id);
  }
}

void quit(App& app) {
  QUITTING = true;
  app.shell().exit(0);
}

}  // namespace zelk
