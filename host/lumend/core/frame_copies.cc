#include "core/frame_copies.h"

#include <algorithm>
#include <utility>

namespace lumend {

std::shared_ptr<FrameCopies> FrameCopies::make(int spares) {
  return std::shared_ptr<FrameCopies>(new FrameCopies(std::max(spares, 0)));
}

std::shared_ptr<FrameCopies::Copy> FrameCopies::take(size_t size) {
  std::unique_ptr<Copy> copy;
  std::vector<std::unique_ptr<Copy>> stale;  // freed outside the lock
  {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::unique_ptr<Copy>> kept;
    for (auto& spare : spares_) {
      if (spare->size != size) {
        stale.push_back(std::move(spare));  // of an earlier frame size: of no more use
      } else if (!copy) {
        copy = std::move(spare);
      } else {
        kept.push_back(std::move(spare));  // for the next frames of this size
      }
    }
    spares_.swap(kept);
  }
  if (!copy) {
    copy = std::make_unique<Copy>();
    copy->bytes = std::make_unique_for_overwrite<uint8_t[]>(size);
    copy->size = size;
  }
  // The pool learns of the copy's release through its last holder, whichever thread that
  // is; giving it back takes the pool's lock, so the next taker sees every write made to it.
  std::weak_ptr<FrameCopies> pool = weak_from_this();
  return std::shared_ptr<Copy>(copy.release(), [pool](Copy* c) {
    std::unique_ptr<Copy> owned(c);
    if (auto p = pool.lock()) p->giveBack(std::move(owned));
  });
}

int FrameCopies::spares() {
  std::lock_guard<std::mutex> guard(lock_);
  return static_cast<int>(spares_.size());
}

void FrameCopies::giveBack(std::unique_ptr<Copy> copy) {
  std::lock_guard<std::mutex> guard(lock_);
  if (static_cast<int>(spares_.size()) < maxSpares_) spares_.push_back(std::move(copy));
}

}  // namespace lumend
