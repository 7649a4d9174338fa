#include "lifecycle/parent_watch.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <thread>
#include <utility>

#include "base/thread_name.h"

namespace messagesd {
namespace {

// The C library's header lacks C++ linkage on this system, so the call goes through syscall().
int openProcessHandle(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// The parent this process started under, read before main runs: a parent that exits before the
// watch is set up hands the process to another (init or a subreaper), whose id must not be
// mistaken for the parent's.
const pid_t startingParent = getppid();

void runAction(const ExitAction& action) {
  try {
    if (action) action();
  } catch (...) {
    // An action that throws has nothing left to report to.
  }
}

// Waits on the open process handle, then closes it and runs the action. A failed wait also ends
// in the action: staying blind to the process would be worse than acting early.
// A watch thread that cannot be started counts as a process that cannot be watched.
void startWatchThread(int pidfd, ExitAction action) {
  try {
    std::thread([pidfd, action] {
      nameThisThread("parent-watch");
      pollfd p{pidfd, POLLIN, 0};
      while (poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
      close(pidfd);
      runAction(action);
    }).detach();
  } catch (const std::exception&) {
    close(pidfd);
    runAction(action);
  }
}

}  // namespace

void watchExit(pid_t pid, ExitAction action) {
  if (pid < 2) return;
  int fd = openProcessHandle(pid);
  if (fd < 0) {
    runAction(action);
    return;
  }
  startWatchThread(fd, std::move(action));
}

void watchParentExit(ExitAction action) {
  const pid_t parent = startingParent;
  if (parent < 2) return;
  int fd = openProcessHandle(parent);
  if (fd < 0 || getppid() != parent) {
    if (fd >= 0) close(fd);
    runAction(action);
    return;
  }
  startWatchThread(fd, std::move(action));
}

}  // namespace messagesd
