// A small program for the lifecycle tests: runs disclaim::ensure() the way every mode of
// zelk-messages does, then one action, and reports what it saw on standard output.
//   lifecycle_probe env           prints its pid, its parent pid and every ZELK_MESSAGES_ entry of
//                                 its environment (duplicates included), exits 0
//   lifecycle_probe exit N        exits N
//   lifecycle_probe wait          prints "ready <pid> <parent pid>", then waits for a signal (default actions)
//   lifecycle_probe watch-parent  prints "ready <pid>"; on its parent's exit prints "parent gone"
//                                 and exits 0
//   lifecycle_probe watch-parent-late  prints "started", then the same as watch-parent, but sets
//                                 up the watch only after its parent has gone
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

extern char** environ;

#include "lifecycle/lifecycle.h"
#include "lifecycle/parent_watch.h"

namespace {

void say(const std::string& line) {
  std::string out = line + "\n";
  (void)!write(STDOUT_FILENO, out.data(), out.size());
}

[[noreturn]] void waitForever() {
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  messagesd::disclaim::ensure(argc, argv);
  std::string action = argc > 1 ? argv[1] : "";
  if (action == "env") {
    say("pid " + std::to_string(getpid()));
    say("ppid " + std::to_string(getppid()));
    for (char** e = environ; e && *e; ++e) {
      if (std::string(*e).starts_with("ZELK_MESSAGES_")) say(*e);
    }
    return 0;
  }
  if (action == "exit" && argc > 2) return std::atoi(argv[2]);
  if (action == "wait") {
    say("ready " + std::to_string(getpid()) + " " + std::to_string(getppid()));
    waitForever();
  }
  if (action == "watch-parent-late") {
    const pid_t parent = getppid();
    say("started");
    while (getppid() == parent) usleep(1000);
    action = "watch-parent";
  }
  if (action == "watch-parent") {
    messagesd::watchParentExit([] {
      say("parent gone");
      _exit(0);
    });
    say("ready " + std::to_string(getpid()));
    waitForever();
  }
  say("unknown action");
  return 64;
}
