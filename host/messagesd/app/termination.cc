#include "app/termination.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace messagesd {
namespace {

// Set once and kept for the life of the process; the handler may run until its very end.
std::atomic<const char*> preparedPath{nullptr};
// Until the bind is known, a socket at the path may be the one start is making.
std::atomic<bool> bound{false};
std::atomic<dev_t> boundDevice{0};
std::atomic<ino_t> boundInode{0};

void removeAndExit(int) {
  struct stat st;
  const char* path = preparedPath.load();
  if (path && lstat(path, &st) == 0 && S_ISSOCK(st.st_mode) &&
      (!bound.load() || (st.st_dev == boundDevice.load() && st.st_ino == boundInode.load()))) {
    unlink(path);
  }
  _exit(0);
}

}  // namespace

void socketBound(const FileIdentity& file) {
  boundDevice.store(file.device);
  boundInode.store(file.inode);
  bound.store(true);
}

void removeSocketOnTermination(const std::string& socketPath) {
  // A C copy that is never freed: no destructor may pull it from under a late signal.
  preparedPath.store(strdup(socketPath.c_str()));
  struct sigaction sa {};
  sa.sa_handler = removeAndExit;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
}

}  // namespace messagesd
