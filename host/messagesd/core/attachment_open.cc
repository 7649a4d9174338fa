#include "core/attachment_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace messagesd {

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

FileHandle openAttachmentFile(const std::string& path, bool allowFolder) {
  FileHandle file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file) return {};
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return {};
  if (!S_ISREG(st.st_mode) && !(allowFolder && S_ISDIR(st.st_mode))) return {};
  // Reads of regular files never block; clear the flag so libraries see an ordinary descriptor.
  const int flags = ::fcntl(file.fd(), F_GETFL);
  if (flags >= 0) ::fcntl(file.fd(), F_SETFL, flags & ~O_NONBLOCK);
  return file;
}

}  // namespace messagesd
