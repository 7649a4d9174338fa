// How lumend ends and what watches for it: the orderly end (`finish`: flush the encoder
// sessions on another thread, wait for that at most a bounded time, print the statistics line,
// exit 0), the parent watch, and the signal thread that turns SIGUSR1 and SIGINT into calls on
// ordinary threads. Signals are blocked in every thread and taken with sigwait on one, so no
// handler ever runs in signal context and no signal can be lost to a thread that ignores it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace lumend {

// Writes all of `text` to `fd`, retrying short writes; gives up silently on an error.
void writeAllTo(int fd, std::string_view text);
// Writes `text` to standard error in one call, so concurrent lines never mix.
inline void writeStderr(std::string_view text) { writeAllTo(2, text); }

class Shutdown {
 public:
  struct Hooks {
    std::function<void()> flush;             // completes every encoder session's pending frames
    std::function<std::string()> statsLine;  // the whole line with its newline; empty: none
    std::function<void(int)> exit;           // ends the process; `_exit` in the program
    std::chrono::milliseconds flushWait{300};
  };

  explicit Shutdown(Hooks hooks) : hooks_(std::move(hooks)) {}

  // Runs once: the first caller flushes, prints and exits; every other caller waits forever
  // for that exit. Never returns unless the exit hook throws (only fakes do).
  [[noreturn]] void finish();
  // "lumend: <reason>; exiting", then finish.
  [[noreturn]] void quit(std::string_view reason);

  bool finishing() const { return started_.load(); }

 private:
  Hooks hooks_;
  std::atomic<bool> started_{false};
};

// Sleeps with `sleepInterval`, then again while `parent()` still answers `parentAtStart` and
// not 1; returns once the parent is gone.
void watchParent(pid_t parentAtStart, const std::function<pid_t()>& parent,
                 const std::function<void()>& sleepInterval);

// Blocks SIGUSR1 and SIGINT in the calling thread; called before any thread exists, so every
// later thread inherits the mask.
void blockControlSignals();

// Starts a detached thread that takes SIGUSR1 and SIGINT with sigwait and calls the matching
// function (on that thread; the callers post onwards as they need).
void startSignalThread(std::function<void()> onUsr1, std::function<void()> onInt);

}  // namespace lumend
