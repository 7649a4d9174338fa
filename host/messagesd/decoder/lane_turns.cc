/*
 * Keeps a lane's waiters and holdings in maps keyed by one shared serial, so ids never repeat and
 * a lower waiter id is an earlier arrival. A sender arrives, asks mayTake until it may, and then
 * take moves it from the waiters to the holdings and counts it in bySender_; giveBack undoes that
 * count.
 */
#include "decoder/lane_turns.h"

#include <algorithm>

namespace messagesd {

// Both bounds are at least 1, and the ceiling is never below the base: (0, 0) gives base 1 and
// ceiling 1; (4, 2) gives ceiling 4.
LaneTurns::LaneTurns(int base, int ceiling) : base_(std::max(1, base)), ceiling_(std::max(std::max(1, base), ceiling)) {}

LaneTurns::Waiter LaneTurns::arrive(std::string sender) {
  const Waiter w = ++serial_;
  waiters_.emplace(w, std::move(sender));
  return w;
}

void LaneTurns::leave(Waiter waiter) { waiters_.erase(waiter); }

int LaneTurns::heldBy(const std::string& sender) const {
  const auto it = bySender_.find(sender);
  return it == bySender_.end() ? 0 : it->second;
}

LaneTurns::Waiter LaneTurns::next() const {
  Waiter best = 0;
  int bestHeld = 0;
  for (const auto& [w, sender] : waiters_) {
    const int h = heldBy(sender);
    if (h >= cap()) continue;
    // Strict less keeps the earliest among equals, since the map runs in arrival order.
    if (best == 0 || h < bestHeld) {
      best = w;
      bestHeld = h;
    }
  }
  return best;
}

bool LaneTurns::mayTake(Waiter waiter, Clock::time_point now) const {
  const auto me = waiters_.find(waiter);
  if (me == waiters_.end() || next() != waiter) return false;
  const int busy = held();
  if (busy < base_) return true;
  if (busy >= ceiling_) return false;
  if (heldBy(me->second) == 0 &&
      std::any_of(bySender_.begin(), bySender_.end(), [](const auto& s) { return s.second >= 2; }))
    return true;
  return std::all_of(holdings_.begin(), holdings_.end(), [&](const auto& h) { return h.second.slowFrom <= now; });
}

LaneTurns::Holding LaneTurns::take(Waiter waiter, Clock::time_point slowFrom) {
  const auto me = waiters_.find(waiter);
  // A waiter that already left gets 0, which no serial takes and giveBack passes over.
  if (me == waiters_.end()) return 0;
  const Holding h = ++serial_;
  ++bySender_[me->second];
  holdings_.emplace(h, Hold{std::move(me->second), slowFrom});
  waiters_.erase(me);
  return h;
}

void LaneTurns::giveBack(Holding holding) {
  const auto it = holdings_.find(holding);
  if (it == holdings_.end()) return;
  const auto s = bySender_.find(it->second.sender);
  if (s != bySender_.end() && --s->second <= 0) bySender_.erase(s);
  holdings_.erase(it);
}

LaneTurns::Clock::time_point LaneTurns::nextSlow(Clock::time_point now) const {
  Clock::time_point next = Clock::time_point::max();
  for (const auto& [id, h] : holdings_) {
    if (h.slowFrom > now) next = std::min(next, h.slowFrom);
  }
  return next;
}

}  // namespace messagesd
