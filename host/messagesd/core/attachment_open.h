// Opening an attachment's file for reading: the last path component is not followed when it is
// a symbolic link, and only regular files are accepted (a FIFO or device never blocks a read).
// With `allowFolder`, a folder is accepted too (an RTFD document is one).
#pragma once

#include <string>

namespace messagesd {

// Owns one file descriptor; -1 when empty.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(other.release()) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();

  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // A path naming this very open file, for libraries that open by name.
  std::string procPath() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_ = -1;
};

FileHandle openAttachmentFile(const std::string& path, bool allowFolder = false);

}  // namespace messagesd
