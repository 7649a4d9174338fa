#include "tests/support/room_taker.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace messagesd::testing {

RoomTaker::RoomTaker(std::optional<uid_t> user, int tasks) {
  int stop[2], ready[2];
  if (::pipe2(stop, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    ::close(stop[0]);
    ::close(stop[1]);
    throw std::runtime_error("no pipe");
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only calls that are safe in the child of a process with threads, then a process of one thread.
    ::close(stop[1]);
    ::close(ready[0]);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (user && (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, *user, *user, *user) != 0 ||
                 ::syscall(SYS_setresuid, *user, *user, *user) != 0))
      _exit(120);
    for (int i = 1; i < tasks; ++i) {
      const pid_t waiter = ::fork();
      if (waiter < 0) _exit(121);
      if (waiter == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        char byte;
        while (::read(stop[0], &byte, 1) < 0) {
        }
        _exit(0);
      }
    }
    const char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) _exit(122);
    char told;
    while (::read(stop[0], &told, 1) < 0) {
    }
    while (::wait(nullptr) > 0) {
    }
    _exit(0);
  }
  ::close(stop[0]);
  ::close(ready[1]);
  stop_ = stop[1];
  char byte = 0;
  const bool there = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  if (!there) {
    end();
    throw std::runtime_error("the processes that take the room did not start");
  }
}

RoomTaker::~RoomTaker() { end(); }

void RoomTaker::end() {
  if (stop_ >= 0) ::close(stop_);  // each waiter reads the pipe's end, and ends
  stop_ = -1;
  if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace messagesd::testing
