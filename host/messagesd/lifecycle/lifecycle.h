// Disclaim re-spawns the program once, as a copy that carries the responsibility for its own
// privacy checks, and turns the first process into a supervisor of that copy.
//
// ensure() returns in the process that should run the mode: the copy (ZELK_MESSAGES_DISCLAIMED is
// exactly "1"), or the first process when the system has no disclaim call or the spawn fails (each
// with a warning line on standard error). Otherwise it never returns: the first process forwards
// SIGTERM, SIGINT and SIGHUP to the copy (also one that arrives while the copy is being started),
// sends it SIGTERM when its own parent exits, and exits with the copy's exit code, or 128 + the
// signal that ended it. The copy's environment carries
// ZELK_MESSAGES_SUPERVISOR, the supervisor's process id in decimal.
#pragma once

#include <sys/types.h>

#include <atomic>

namespace messagesd::disclaim {

inline constexpr const char* kEnvKey = "ZELK_MESSAGES_DISCLAIMED";
inline constexpr const char* kSupervisorKey = "ZELK_MESSAGES_SUPERVISOR";
// The system call that marks a spawn as disclaimed, looked up by name at run time.
inline constexpr const char* kDisclaimSymbol = "responsibility_spawnattrs_setdisclaim";

// The copy once spawned; 0 before. Read by the supervisor's signal handler.
extern std::atomic<pid_t> child;

// `argv` is the process's own, `argv[0]` included.
void ensure(int argc, char** argv);

}  // namespace messagesd::disclaim
