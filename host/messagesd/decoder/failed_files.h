// FailedFiles: the files whose decode failed (its deadline or a limit was hit, or its decoder
// crashed or answered out of form), remembered by device, inode, size and modification time for
// the life of the server, so that a later read of one answers its note at once and starts no
// decoder work, as desktop thumbnailers keep their list of failures. A file that changes is a new
// file. Bounded: past kMaxFiles the oldest failure is forgotten. Shared by all threads.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <set>

namespace messagesd {

class FailedFiles {
 public:
  static constexpr size_t kMaxFiles = 4096;

  struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    int64_t modifiedNanos = 0;
    auto operator<=>(const Identity&) const = default;
  };
  // The identity of the open file `fd`; none when it cannot be read.
  static std::optional<Identity> of(int fd);

  bool failed(const Identity& file) const;
  void remember(const Identity& file);

 private:
  mutable std::mutex lock_;
  std::set<Identity> failed_;
  std::deque<Identity> order_;  // oldest first
};

}  // namespace messagesd
