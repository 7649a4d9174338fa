#include "app/process_control.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace lumend {

void writeAllTo(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

namespace {

[[noreturn]] void waitForever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

struct FlushDone {
  std::mutex lock;
  std::condition_variable cv;
  bool done = false;
};

}  // namespace

void Shutdown::finish() {
  if (started_.exchange(true)) waitForever();

  // The flush runs on its own thread so that a session that never completes cannot hold the
  // exit; the thread keeps its own reference to the state it signals.
  auto state = std::make_shared<FlushDone>();
  std::thread([state, flush = hooks_.flush] {
    try {
      if (flush) flush();
    } catch (...) {
    }
    std::lock_guard<std::mutex> guard(state->lock);
    state->done = true;
    state->cv.notify_all();
  }).detach();
  {
    std::unique_lock<std::mutex> guard(state->lock);
    state->cv.wait_for(guard, hooks_.flushWait, [&] { return state->done; });
  }
  if (hooks_.statsLine) writeStderr(hooks_.statsLine());
  hooks_.exit(0);
  waitForever();
}

void Shutdown::quit(std::string_view reason) {
  writeStderr("lumend: " + std::string(reason) + "; exiting\n");
  finish();
}

void watchParent(pid_t parentAtStart, const std::function<pid_t()>& parent,
                 const std::function<void()>& sleepInterval) {
  pid_t now = 0;
  do {
    sleepInterval();
    now = parent();
  } while (now == parentAtStart && now != 1);
}

namespace {

sigset_t controlSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void blockControlSignals() {
  const sigset_t set = controlSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void startSignalThread(std::function<void()> onUsr1, std::function<void()> onInt) {
  std::thread([onUsr1 = std::move(onUsr1), onInt = std::move(onInt)] {
    const sigset_t set = controlSignals();
    for (;;) {
      int signal = 0;
      if (sigwait(&set, &signal) != 0) continue;
      try {
        if (signal == SIGUSR1) onUsr1();
        if (signal == SIGINT) onInt();
      } catch (...) {
      }
    }
  }).detach();
}

}  // namespace lumend
