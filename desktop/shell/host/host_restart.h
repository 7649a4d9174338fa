// The host's restart, one at a time. The service manager answers a restart only once the host has
// stopped (the service control waits for it up to its restart limit), and clicks of "Restart Zelk"
// and `restart_zelk` calls pile up meanwhile: a request while a restart is under way joins it and
// hears its outcome, so the host restarts once. The restart runs on a thread of its own, so no
// requester (the main loop, a command worker) waits for it.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/host.h"

namespace zelk {

class HostRestart {
 public:
  using Restart = std::function<HostOutcome()>;
  using Done = std::function<void(const HostOutcome&)>;

  // `underWay` is told true as a restart begins and false once it has ended, before its requesters
  // hear. It runs under the restart's lock, so that the two never cross: it may only hand the
  // change on (Shell::runOnMain).
  explicit HostRestart(Restart restart, std::function<void(bool underWay)> underWay = {});
  ~HostRestart();  // waits for a running restart
  HostRestart(const HostRestart&) = delete;
  HostRestart& operator=(const HostRestart&) = delete;

  // Starts a restart unless one is under way, and joins it: `done` hears its outcome on the
  // restart's thread. A request of an `asker` that already waits on the running restart adds
  // nothing, so that the asker hears it once. Throws std::system_error when no thread could be
  // started; no restart is under way then.
  void request(Done done, const std::string& asker = "");

 private:
  struct Waiter {
    std::string asker;
    Done done;
  };
  void run() noexcept;
  void tell(bool underWay) noexcept;

  const Restart restart_;
  const std::function<void(bool)> underWay_;
  std::mutex lock_;
  bool running_ = false;
  std::vector<Waiter> waiters_;
  std::thread thread_;
};

}  // namespace zelk
