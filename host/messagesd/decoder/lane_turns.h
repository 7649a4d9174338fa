// LaneTurns: one lane's account of who holds its decoders and whose turn is next, free of
// processes. The pool (decoder_pool.h) keeps one a lane and asks it before it puts a decoder to
// work; tests drive it as a table of arrivals and departures.
//
// A decoder counts for its sender from the moment it is taken for it (one still to be started, a
// spare or a kept one handed over) until it is given back. The next decoder goes to the waiting
// sender that holds the fewest, the one waiting longest among equals, whoever asks; no sender
// holds more than the ceiling less one, so the last is always kept for another. The lane runs its
// base number of decoders at once. Past the base, up to the ceiling, another may be put to work
// when every one held has run longer than an ordinary piece of its kind (slow work never holds
// the door), and at once for a sender that holds none while another holds two or more (one sender
// never keeps another waiting on its own many reads). Whether memory has room for a new decoder
// is the pool's to say. Not thread-safe: the pool calls it under its lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

namespace messagesd {

class LaneTurns {
 public:
  using Clock = std::chrono::steady_clock;
  using Waiter = uint64_t;
  using Holding = uint64_t;

  LaneTurns(int base, int ceiling);

  // A sender asks for a decoder: it waits its turn from now.
  Waiter arrive(std::string sender);
  // A waiter gives up (its wait ran out, its client went) without a decoder.
  void leave(Waiter waiter);
  // Whether `waiter` may take a decoder now: it is the one served next, and the lane may put
  // another to work.
  bool mayTake(Waiter waiter, Clock::time_point now) const;
  // `waiter` takes a decoder: it leaves the queue, and the decoder counts for its sender until it
  // is given back; it counts as slow from `slowFrom`.
  Holding take(Waiter waiter, Clock::time_point slowFrom);
  void giveBack(Holding holding);

  // Decoders counted for `sender` now.
  int heldBy(const std::string& sender) const;
  // Decoders counted for any sender now.
  int held() const { return static_cast<int>(holdings_.size()); }
  size_t waiting() const { return waiters_.size(); }
  // The earliest moment after `now` at which a holding turns slow (max() for none): a waiter
  // may then go past the base.
  Clock::time_point nextSlow(Clock::time_point now) const;
  int base() const { return base_; }
  int ceiling() const { return ceiling_; }
  // The most decoders one sender holds: the last the ceiling allows is kept for another.
  int cap() const { return ceiling_ > 1 ? ceiling_ - 1 : 1; }

 private:
  struct Hold {
    std::string sender;
    Clock::time_point slowFrom;
  };
  // The waiter served next: the fewest held, then the longest waiting; 0 for none.
  Waiter next() const;

  const int base_;
  const int ceiling_;
  uint64_t serial_ = 0;
  std::map<Waiter, std::string> waiters_;  // by arrival
  std::map<Holding, Hold> holdings_;
  std::map<std::string, int> bySender_;
};

}  // namespace messagesd
