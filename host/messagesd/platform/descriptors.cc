#include "platform/descriptors.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace messagesd {

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

std::optional<std::string> readUpTo(int fd, size_t cap) {
  std::string data;
  char buf[65536];
  while (data.size() <= cap) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, cap + 1 - data.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
  }
  return std::nullopt;
}

}  // namespace messagesd
