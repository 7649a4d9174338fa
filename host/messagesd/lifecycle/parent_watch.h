// Process-exit watches. Each watch that can be set up runs its action once, on a detached thread
// named "parent-watch", when the watched process exits; a process that cannot be watched (already
// gone, no such id) gets its action at once on the calling thread. Ids below 2 are never watched.
// The action must not throw; in practice it ends the process.
#pragma once

#include <sys/types.h>

#include <functional>

namespace messagesd {

using ExitAction = std::function<void()>;

// Watches `pid`; returns at once.
void watchExit(pid_t pid, ExitAction action);

// Watches the parent this process started under. Its handle is opened and the current parent id
// compared with it, so a parent that exited before the watch (the process was handed to another)
// gets the action at once. A starting parent id below 2 sets no watch.
void watchParentExit(ExitAction action);

}  // namespace messagesd
