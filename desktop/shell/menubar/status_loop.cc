#include "menubar/status_loop.h"

#include <system_error>

namespace zelk {

PeriodicThread::PeriodicThread(std::chrono::milliseconds firstDelay, std::chrono::milliseconds interval,
                               std::function<void()> pass) {
  thread_ = std::thread([this, firstDelay, interval, pass = std::move(pass)] {
    if (!sleep(firstDelay)) return;
    do {
      try {
        pass();
      } catch (...) {
      }
    } while (sleep(interval));
  });
}

PeriodicThread::~PeriodicThread() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopped_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

bool PeriodicThread::sleep(std::chrono::milliseconds delay) {
  std::unique_lock<std::mutex> guard(lock_);
  wake_.wait_for(guard, delay, [this] { return stopped_; });
  return !stopped_;
}

StatusView statusView(const Config& config, const DaemonStatus& state, bool launchAgentIsFile) {
  StatusView view;
  view.tooltip = state.detail;
  view.image = state.running ? kTrayHostRunning : kTrayHostDown;
  if (config.bundle && config.live && !launchAgentIsFile) {
    view.tooltip = "Finish setting up Zelk";
    view.image = kTrayNotSetUp;
  }
  // The glyph follows the probe alone, also beside "Finish setting up Zelk".
  view.line = std::string(state.running ? "\u25CF" : "\u25CB") + " " + view.tooltip;
  return view;
}

void statusPass(App& app, const std::shared_ptr<StatusLoopState>& state) {
  const MenuBarHooks& hooks = menuBarHooks(app);
  DaemonStatus host = hooks.probe ? hooks.probe() : DaemonStatus{};
  bool agentIsFile = false;
  if (hooks.hostLaunchAgent) {
    std::error_code ignored;
    agentIsFile = std::filesystem::is_regular_file(hooks.hostLaunchAgent(), ignored);
  }
  StatusView view = statusView(app.config(), host, agentIsFile);
  app.shell().runOnMain([&app, state, view] {
    Tray* tray = findTray(app);
    if (tray == nullptr) return;
    tray->setText("status", view.line);
    if (!tray->hasIcon("zelk")) return;
    tray->setTooltip(view.tooltip);
    if (state->lastImage != view.image) {
      tray->setImage(view.image, true);
      state->lastImage = view.image;
    }
  });
  app.shell().emitAll("status", nlohmann::ordered_json(host));
}

void refresherPass(App& app, UpdatePhase& shown) {
  const MenuBarHooks& hooks = menuBarHooks(app);
  if (!hooks.updatePhase) return;
  UpdatePhase phase = hooks.updatePhase();
  if (phase.sameAs(shown)) return;
  app.shell().runOnMain([&app, phase] {
    Tray* tray = findTray(app);
    if (tray == nullptr) return;
    tray->setText("upd-status", phase.menuText);
    tray->setEnabled("upd-apply", phase.name == "ready");
    tray->setText("upd-apply", "Restart to update");
  });
  shown = phase;
}

std::unique_ptr<PeriodicThread> startStatusLoop(App& app, std::chrono::milliseconds interval) {
  auto state = std::make_shared<StatusLoopState>();
  return std::make_unique<PeriodicThread>(std::chrono::milliseconds(0), interval,
                                          [&app, state] { statusPass(app, state); });
}

std::unique_ptr<PeriodicThread> startUpdateRefresher(App& app, std::chrono::milliseconds interval) {
  auto shown = std::make_shared<UpdatePhase>();
  return std::make_unique<PeriodicThread>(std::chrono::milliseconds(0), interval, [&app, shown] { refresherPass(app, *shown); });
}

std::unique_ptr<PeriodicThread> startUpdateChecks(App& app, std::chrono::milliseconds interval) {
  return std::make_unique<PeriodicThread>(std::chrono::milliseconds(0), interval, [&app] {
    const MenuBarHooks& hooks = menuBarHooks(app);
    if (hooks.spawnCheck) hooks.spawnCheck(false);
  });
}

std::unique_ptr<PeriodicThread> startTrayReports(App& app, std::chrono::milliseconds interval) {
  return std::make_unique<PeriodicThread>(interval, interval, [&app] {
    const MenuBarHooks& hooks = menuBarHooks(app);
    if (hooks.trayReport) hooks.trayReport();
  });
}

}  // namespace zelk
