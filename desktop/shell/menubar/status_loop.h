// The menu bar's background threads: the host status loop (at once, then every 10 s: the status
// line, the tray icon and tooltip, and the `status` event to every window), the update-menu
// refresher (every 2 s), the update check (at once, then hourly) and the tray report (every 20 s).
// Each pass is a function of its own; PeriodicThread runs one pass on a schedule until it is
// destroyed, which the app never does.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app_handle.h"
#include "menu_hooks.h"

namespace zelk {

class PeriodicThread {
 public:
  // Runs `pass` after `firstDelay`, then again `interval` after each pass ends. An exception from
  // a pass is dropped; the next pass runs as planned.
  PeriodicThread(std::chrono::milliseconds firstDelay, std::chrono::milliseconds interval,
                 std::function<void()> pass);
  ~PeriodicThread();  // stops the schedule and waits for a running pass
  PeriodicThread(const PeriodicThread&) = delete;
  PeriodicThread& operator=(const PeriodicThread&) = delete;

 private:
  bool sleep(std::chrono::milliseconds delay);  // false once stopped
  std::mutex lock_;
  std::condition_variable wake_;
  bool stopped_ = false;
  std::thread thread_;
};

// What one status pass shows: the status line, the tooltip and the tray image. A live copy run
// from its app bundle whose host has no launch-agent file (a regular file, links followed) is not
// set up yet.
struct StatusView {
  std::string line;
  std::string tooltip;
  int image = kTrayHostDown;
};
StatusView statusView(const Config& config, const DaemonStatus& status, bool launchAgentIsFile);

// What the status loop remembers between passes: the image it set last.
struct StatusLoopState {
  std::optional<int> lastImage;
};

// One pass of each loop; the tray changes are handed to the main thread.
void statusPass(App& app, const std::shared_ptr<StatusLoopState>& state);
void refresherPass(App& app, UpdatePhase& shown);  // `shown` starts as the idle phase

std::unique_ptr<PeriodicThread> startStatusLoop(App& app,
                                                std::chrono::milliseconds interval = std::chrono::seconds(10));
std::unique_ptr<PeriodicThread> startUpdateRefresher(App& app,
                                                     std::chrono::milliseconds interval = std::chrono::seconds(2));
std::unique_ptr<PeriodicThread> startUpdateChecks(App& app,
                                                  std::chrono::milliseconds interval = std::chrono::hours(1));
std::unique_ptr<PeriodicThread> startTrayReports(App& app,
                                                 std::chrono::milliseconds interval = std::chrono::seconds(20));

}  // namespace zelk
