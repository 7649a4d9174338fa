// FifoTrap puts a FIFO at a path and watches it for readers. A reader that opens it (and so
// blocks in open() until a writer comes) is recorded and set free at once by opening and closing
// the write end: code that must never open the FIFO then fails its test instead of hanging it.
// The watch follows the FIFO through renameTo and ends when the trap is destroyed or the FIFO
// is no longer at its path.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace messagesd::testing {

class FifoTrap {
 public:
  // Makes the FIFO; throws std::system_error when it cannot.
  explicit FifoTrap(std::string path);
  ~FifoTrap();
  FifoTrap(const FifoTrap&) = delete;
  FifoTrap& operator=(const FifoTrap&) = delete;

  std::string path() const;
  // Moves the FIFO to `to` in one step (replacing what is there); throws std::system_error.
  void renameTo(const std::string& to);
  // True once anything opened the FIFO for reading.
  bool opened() const { return opened_.load(); }

 private:
  void watch();

  mutable std::mutex lock_;
  std::string path_;  // guarded by lock_
  std::atomic<bool> opened_{false};
  std::atomic<bool> stop_{false};
  std::thread watcher_;
};

}  // namespace messagesd::testing
