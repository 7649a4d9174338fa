// RecordWriter is the one way records reach standard output. Each call builds its records in
// memory and hands them to the descriptor as one buffer under the writer's lock, so records
// never interleave. A failed write ends the process at once with exit code 0: the reader is
// gone and nothing more can be delivered. The lock is a leaf.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <unistd.h>
#include <vector>

#include "core/record.h"

namespace lumend {

struct RecordEntry {
  uint8_t stripe = 0;
  uint8_t flags = 0;
  uint64_t ptsUs = 0;
  std::span<const uint8_t> payload;
};

class RecordWriter {
 public:
  using ExitFunction = void (*)(int);

  // `enabled` false (--null) makes every call a no-op. `exit` ends the process when a write
  // fails; it must not return.
  RecordWriter(int fd, bool enabled, ExitFunction exit = _exit)
      : handle_(fd), enabled_(enabled), exit_(exit) {}
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  bool enabled() const { return enabled_; }

  void write(uint8_t stripe, uint8_t flags, uint64_t ptsUs, std::span<const uint8_t> payload);
  // All records in list order, as one buffer.
  void write(std::span<const RecordEntry> entries);
  // The info record (stripe 255, flags 0x80, ptsUs 0).
  void info(const StreamInfo& info);

  // For an orderly exit: waits up to `timeout` for a write in progress to finish, then keeps
  // the lock for good, so that no record is cut short by the exit that follows. Answers
  // whether the lock was taken.
  bool seal(std::chrono::milliseconds timeout);

 private:
  void writeAll(std::span<const uint8_t> buffer);

  std::timed_mutex lock_;
  int handle_;
  bool enabled_;
  ExitFunction exit_;
};

}  // namespace lumend
