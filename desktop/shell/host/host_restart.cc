#include "host/host_restart.h"

#include <algorithm>
#include <utility>

namespace zelk {

HostRestart::HostRestart(Restart restart, std::function<void(bool)> underWay)
    : restart_(std::move(restart)), underWay_(std::move(underWay)) {}

HostRestart::~HostRestart() {
  if (thread_.joinable()) thread_.join();
}

void HostRestart::request(Done done, const std::string& asker) {
  std::thread ended;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (running_) {
      const bool waiting = !asker.empty() && std::any_of(waiters_.begin(), waiters_.end(),
                                                         [&](const Waiter& w) { return w.asker == asker; });
      if (!waiting) waiters_.push_back({asker, std::move(done)});
      return;
    }
    std::vector<Waiter> waiters;
    waiters.push_back({asker, std::move(done)});
    // The thread finishes under the lock held here, so it sees the waiters and the mark below.
    std::thread next([this] { run(); });
    ended = std::move(thread_);
    thread_ = std::move(next);
    waiters_ = std::move(waiters);
    running_ = true;
    tell(true);
  }
  // The last restart's thread has left the lock for good; at most it still hands its outcome on.
  if (ended.joinable()) ended.join();
}

void HostRestart::run() noexcept {
  HostOutcome outcome{false, kRestartFailed};
  try {
    if (restart_) outcome = restart_();
  } catch (...) {
  }
  std::vector<Waiter> waiters;
  {
    std::lock_guard<std::mutex> guard(lock_);
    running_ = false;
    waiters.swap(waiters_);
    tell(false);
  }
  for (auto& waiter : waiters) {
    try {
      waiter.done(outcome);
    } catch (...) {
      // One requester that cannot be told keeps none of the others from hearing.
    }
  }
}

void HostRestart::tell(bool underWay) noexcept {
  if (!underWay_) return;
  try {
    underWay_(underWay);
  } catch (...) {
    // Only what shows the restart failed; the restart itself goes on.
  }
}

}  // namespace zelk
