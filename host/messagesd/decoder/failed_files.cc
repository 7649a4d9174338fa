#include "decoder/failed_files.h"

#include <algorithm>

namespace messagesd {

std::optional<FailedFiles::Identity> FailedFiles::of(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return std::nullopt;
  return Identity{st.st_dev, st.st_ino, st.st_size,
                  static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

FailedFiles::Start FailedFiles::start(const Identity& file, std::chrono::steady_clock::time_point until) {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    if (failed_.contains(file)) return Start::failedBefore;
    if (!decoding_.contains(file)) {
      decoding_.insert(file);
      return Start::go;
    }
    if (finished_.wait_until(hold, until) == std::cv_status::timeout && !failed_.contains(file) &&
        decoding_.contains(file))
      return Start::busy;
  }
}

void FailedFiles::finish(const Identity& file, bool failed) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    decoding_.erase(file);
    if (failed && failed_.insert(file).second) {
      order_.push_back(file);
      if (order_.size() > kMaxFiles) {
        failed_.erase(order_.front());
        order_.pop_front();
      }
    }
  }
  finished_.notify_all();
}

bool FailedFiles::failed(const Identity& file) const {
  std::lock_guard<std::mutex> hold(lock_);
  return failed_.contains(file);
}

}  // namespace messagesd
