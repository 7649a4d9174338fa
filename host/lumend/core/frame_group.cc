#include "core/frame_group.h"

#include "core/clock.h"
#include "core/encode_stats.h"

namespace lumend {

void FrameGroup::begin(uint64_t ptsUs, int left, double t0Ms) {
  std::lock_guard<std::mutex> guard(lock_);
  pending_[ptsUs] = Entry{left, false, t0Ms};
}

void FrameGroup::stripeDone(uint64_t ptsUs, bool encoded) {
  double frameMs = -1;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = pending_.find(ptsUs);
    if (it == pending_.end()) return;
    Entry& entry = it->second;
    if (entry.left <= 1) {
      const bool any = entry.encoded || encoded;
      const double t0 = entry.t0;
      pending_.erase(it);
      if (any && stats_) frameMs = clock_.monotonicMs() - t0;
    } else {
      entry.left -= 1;
      entry.encoded = entry.encoded || encoded;
    }
  }
  if (frameMs >= 0) stats_->recordFrame(frameMs);
}

size_t FrameGroup::pending() const {
  std::lock_guard<std::mutex> guard(lock_);
  return pending_.size();
}

}  // namespace lumend
