// Open file descriptors: owning one, and reading what one holds up to a bound.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace messagesd {

// Owns a file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Everything left to read at `fd`, or none when that is more than `cap` bytes (at most one byte
// past it is read) or a read fails.
std::optional<std::string> readUpTo(int fd, size_t cap);

}  // namespace messagesd
