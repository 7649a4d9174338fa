#include "tests/support/fifo_trap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

namespace messagesd::testing {

FifoTrap::FifoTrap(std::string path) : path_(std::move(path)) {
  if (::mkfifo(path_.c_str(), 0600) != 0) throw std::system_error(errno, std::generic_category(), "mkfifo " + path_);
  watcher_ = std::thread([this] { watch(); });
}

FifoTrap::~FifoTrap() {
  stop_.store(true);
  watcher_.join();
}

std::string FifoTrap::path() const {
  std::lock_guard<std::mutex> hold(lock_);
  return path_;
}

void FifoTrap::renameTo(const std::string& to) {
  std::lock_guard<std::mutex> hold(lock_);
  if (::rename(path_.c_str(), to.c_str()) != 0)
    throw std::system_error(errno, std::generic_category(), "rename " + path_ + " to " + to);
  path_ = to;
}

void FifoTrap::watch() {
  struct stat made;
  if (::lstat(path().c_str(), &made) != 0) return;
  while (!stop_.load()) {
    int fd = -1;
    {
      // Held across the look and the open, so a rename never leaves the watch behind.
      std::lock_guard<std::mutex> hold(lock_);
      struct stat now;
      if (::lstat(path_.c_str(), &now) != 0 || now.st_ino != made.st_ino || now.st_dev != made.st_dev) return;
      // A write end opens without blocking only while some reader holds the FIFO open.
      fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    }
    if (fd >= 0) {
      struct stat opened;
      if (::fstat(fd, &opened) == 0 && S_ISFIFO(opened.st_mode)) opened_.store(true);
      ::close(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace messagesd::testing
