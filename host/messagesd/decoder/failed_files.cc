/*
 * Remembers which file-and-question pairs failed, keyed by device, inode, size and modification
 * time in nanoseconds, so a changed file is asked anew; a mutex guards the set, and past kMaxFiles
 * the oldest pair is forgotten.
 */
#include "decoder/failed_files.h"

namespace messagesd {

std::optional<FailedFiles::Identity> FailedFiles::of(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return std::nullopt;
  return Identity{st.st_dev, st.st_ino, st.st_size,
                  static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

bool FailedFiles::failed(const Identity& file, const std::string& question) const {
  std::lock_guard<std::mutex> hold(lock_);
  return failed_.contains({file, question});
}

void FailedFiles::remember(const Identity& file, const std::string& question) {
  std::lock_guard<std::mutex> hold(lock_);
  // A duplicate returns before queuing, so order_ holds each pair once and eviction stays in step
  // with the set.
  if (!failed_.insert({file, question}).second) return;
  order_.push_back({file, question});
  if (order_.size() > kMaxFiles) {
    failed_.erase(order_.front());
    order_.pop_front();
  }
}

}  // namespace messagesd
