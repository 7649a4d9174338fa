/*
 * Opens a file in a sequence where every step re-checks the last one.
 */
#include "base/safe_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace messagesd {

std::optional<OpenedFile> openRegularFile(const std::string& path, const struct stat* checked) {
  struct stat before;
  // lstat does not follow links, so a link at the path already fails the regular-file test here.
  if (::lstat(path.c_str(), &before) != 0) return std::nullopt;
  if (!S_ISREG(before.st_mode)) {
    errno = EINVAL;
    return std::nullopt;
  }
  if (checked && (checked->st_dev != before.st_dev || checked->st_ino != before.st_ino)) {
    errno = ESTALE;
    return std::nullopt;
  }
  // O_NONBLOCK keeps the open itself from waiting if a FIFO has been swapped in since the check.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::nullopt;
  OpenedFile opened{std::move(fd), {}};
  if (::fstat(opened.fd.get(), &opened.info) != 0) return std::nullopt;
  // The fstat of the descriptor must match the lstat of the path, or the file was replaced between
  // them.
  if (!S_ISREG(opened.info.st_mode) || opened.info.st_dev != before.st_dev || opened.info.st_ino != before.st_ino) {
    errno = ESTALE;
    return std::nullopt;
  }
  // The file reached must still sit at the resolved path: no folder on the way was swapped.
  char real[PATH_MAX];
  std::string link = "/proc/self/fd/" + std::to_string(opened.fd.get());
  ssize_t n = ::readlink(link.c_str(), real, sizeof real - 1);
  if (n < 0 || std::string(real, static_cast<size_t>(n)) != path) {
    errno = ESTALE;
    return std::nullopt;
  }
  int flags = ::fcntl(opened.fd.get(), F_GETFL);
  // Blocking mode is restored so callers read the file normally.
  if (flags < 0 || ::fcntl(opened.fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::nullopt;
  return opened;
}

}  // namespace messagesd
