/*
 * Keeps admission times in a deque, oldest first, pruned and checked under one lock on each admit.
 */
#include "send/send_limit.h"

#include <string>

#include "base/helper_error.h"

namespace messagesd {

SendLimit::SendLimit(int perMinute, Clock now) : perMinute_(perMinute), now_(std::move(now)) {}

void SendLimit::admit() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Read under the lock so the times stay in order.
    const auto t = now_();
    while (!sends_.empty() && t - sends_.front() > std::chrono::seconds(60)) sends_.pop_front();
    // With perMinute 3 and sends at 0, 10 and 20 s, a send at 60 s is refused and one at 61 s
    // admitted.
    if (static_cast<long>(sends_.size()) < perMinute_) {
      sends_.push_back(t);
      return;
    }
  }
  throw HelperError("rate_limited", "at most " + std::to_string(perMinute_) + " messages a minute");
}

}  // namespace messagesd
