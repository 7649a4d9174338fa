#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/process.h"

namespace zelk {

int openRegularFile(const std::filesystem::path& file, uint64_t* size, std::string* error) {
  auto fail = [&](std::string why) {
    if (error) *error = std::move(why);
    return -1;
  };
  // Non-blocking, so that opening a FIFO does not wait for a writer.
  int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(systemErrorText(errno));
  struct stat info {};
  int flags = 0;
  std::optional<std::string> refusal;
  if (::fstat(fd, &info) != 0) refusal = systemErrorText(errno);
  else if (S_ISDIR(info.st_mode)) refusal = systemErrorText(EISDIR);
  else if (!S_ISREG(info.st_mode)) refusal = "not a regular file";
  else if ((flags = ::fcntl(fd, F_GETFL)) < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
    refusal = systemErrorText(errno);
  if (refusal) {
    ::close(fd);
    return fail(std::move(*refusal));
  }
  if (size) *size = static_cast<uint64_t>(info.st_size);
  return fd;
}

std::optional<std::string> readWholeFile(const std::filesystem::path& file, uint64_t maxBytes, std::string* error) {
  auto fail = [&](std::string why) -> std::optional<std::string> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  auto tooLarge = [&] { return fail("larger than " + std::to_string(maxBytes) + " bytes"); };
  uint64_t size = 0;
  int fd = openRegularFile(file, &size, error);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (size > maxBytes) return tooLarge();
  // The size is only a hint (a file may grow, or report none, as those under /proc do): the cap
  // holds for what is actually read.
  std::string text;
  text.reserve(static_cast<size_t>(size));
  char buffer[65536];
  for (;;) {
    // One byte past the cap is enough to know the file is too large.
    uint64_t left = maxBytes - text.size();
    size_t want = left < sizeof buffer ? static_cast<size_t>(left) + 1 : sizeof buffer;
    ssize_t n = ::read(fd, buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(systemErrorText(errno));
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
    if (text.size() > maxBytes) return tooLarge();
  }
  return text;
}

bool writeWholeFile(const std::filesystem::path& file, const std::string& text) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool ok = writeAll(fd, text) == 0;
  if (::close(fd) != 0) ok = false;
  return ok;
}

bool replaceFile(const std::filesystem::path& file, const std::string& text) {
  std::string temp = file.string() + ".XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return false;
  ::fchmod(fd, 0644);
  bool ok = writeAll(fd, text) == 0;
  if (::close(fd) != 0) ok = false;
  if (!ok || std::rename(temp.c_str(), file.c_str()) != 0) {
    std::remove(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace zelk
