// SendLimit admits at most `perMinute` sends within any 60 seconds; a send exactly 60 seconds
// old still counts. Its times come from a monotonic clock, so a wall clock stepped back can
// never lock sending out (nor one stepped forward reopen it early). A refused send leaves no
// trace; an admitted one keeps its slot even when the send itself fails. Safe to share
// between threads; its lock is a leaf.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>

namespace messagesd {

class SendLimit {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit SendLimit(int perMinute, Clock now = std::chrono::steady_clock::now);

  // Takes a slot, or throws HelperError rate_limited "at most <perMinute> messages a minute".
  void admit();

 private:
  const int perMinute_;
  Clock now_;
  std::mutex lock_;
  std::deque<std::chrono::steady_clock::time_point> sends_;
};

}  // namespace messagesd
