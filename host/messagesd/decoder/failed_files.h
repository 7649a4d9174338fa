// FailedFiles: the files whose decode failed (its deadline or a limit was hit, or its decoder
// crashed), remembered by device, inode, size and modification time for the life of the server,
// so that a later read of one answers its note at once and starts no decoder work, as desktop
// thumbnailers keep their list of failures. It also knows which files are being decoded: a read
// of a file that is being decoded waits for that decode instead of taking a decoder of its own,
// so reads of one slow file hold one decoder however many they are. Bounded: past kMaxFiles the
// oldest failure is forgotten. Shared by all threads.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>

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

  enum class Start { go, failedBefore, busy };
  // The file's turn to be decoded: `go` (the caller then decodes it and must call finish),
  // `failedBefore`, or `busy` when another decode of it is still under way at `until`.
  Start start(const Identity& file, std::chrono::steady_clock::time_point until);
  // Ends the caller's decode of `file`, remembering whether it failed.
  void finish(const Identity& file, bool failed);

  bool failed(const Identity& file) const;

 private:
  mutable std::mutex lock_;
  std::condition_variable finished_;
  std::set<Identity> failed_;
  std::deque<Identity> order_;  // failures, oldest first
  std::set<Identity> decoding_;
};

}  // namespace messagesd
