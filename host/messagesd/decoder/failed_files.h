// FailedFiles: the files whose decode failed by their own fault (their decoder spent its whole
// CPU share, hit a limit, crashed, or answered out of form), each with what was asked of it,
// remembered by device, inode, size and modification time for the life of the server, so that a
// later read asking the same of it answers its note at once and starts no decoder work, as
// desktop thumbnailers keep their list of failures. What else is asked of the file is asked: a
// PDF whose pages could not be drawn still gives its text, a video whose frame failed still gives
// its duration. A file that changes is a new file. Bounded: past kMaxFiles the oldest failure is
// forgotten. Shared by all threads.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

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

  // Whether asking `question` of `file` failed before.
  bool failed(const Identity& file, const std::string& question) const;
  void remember(const Identity& file, const std::string& question);

 private:
  using Failure = std::pair<Identity, std::string>;
  mutable std::mutex lock_;
  std::set<Failure> failed_;
  std::deque<Failure> order_;  // oldest first
};

}  // namespace messagesd
