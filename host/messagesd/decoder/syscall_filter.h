// The system calls a decoder may make: the one list of them, and the seccomp filter built from
// it. Everything not listed is refused (EPERM). The list holds what the decoding libraries call
// after they are loaded (memory, threads, reading files and the descriptors handed over, the
// socket to the server, time), each call that can reach beyond the process held by its
// arguments to the process itself: signals only to itself, limits changed only of itself, priority
// and scheduler only of itself and only downward (never real-time), its CPU set not at all (reading them is allowed, as a thread reads its
// own by its thread id), new threads but no new processes, files opened only for reading, no terminal
// requests, no descriptor signals, leases or locks. The filter binds every thread of the process
// and every thread it starts, for good.
#pragma once

namespace messagesd {

// Installs the filter on the whole process (every thread). False when it could not be
// installed: the process must then not read anything. No new privileges must be set first.
bool installSyscallFilter();

}  // namespace messagesd
