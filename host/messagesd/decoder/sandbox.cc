#include "decoder/sandbox.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "base/sanitizers.h"
#include "decoder/landlock.h"
#include "decoder/privileges.h"
#include "decoder/readable_paths.h"
#include "decoder/syscall_filter.h"
#include "decoder/user_ids.h"

namespace messagesd {
namespace {

bool setLimit(int resource, rlim_t soft, rlim_t hard) {
  const rlimit limit{soft, hard};
  return ::setrlimit(resource, &limit) == 0;
}

// What a decoder may read under Landlock: the same set its namespaces would hold, its own /proc
// entry and its program.
std::vector<std::string> landlockPaths() {
  std::vector<std::string> paths = {readable::kSystem};
  for (const char* p : readable::kTopLevel) paths.emplace_back(p);
  for (const char* p : readable::kOther) paths.emplace_back(p);
  for (const char* p : readable::kDevices) paths.emplace_back(p);
  paths.emplace_back("/proc/self");
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) paths.push_back(program.string());
  return paths;
}

// The signals that end a process by default and may be sent to one; a fault's own signal (SIGSEGV,
// SIGBUS, SIGILL, SIGFPE, SIGTRAP) the kernel forces even on the first process of a namespace.
constexpr int kEndingSignals[] = {SIGHUP,    SIGINT,  SIGQUIT,   SIGABRT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM,
                                  SIGTERM, SIGSTKFLT, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR};

void endBy(int signal) { _exit(128 + signal); }

// Ends the process on each of those signals that nothing handles or ignores yet, as the kernel
// would for a process that is not the first of its namespace.
void endOnSignals() {
  struct sigaction end {};
  end.sa_handler = endBy;
  for (int signal : kEndingSignals) {
    struct sigaction now {};
    if (::sigaction(signal, nullptr, &now) == 0 && now.sa_handler == SIG_DFL) ::sigaction(signal, &end, nullptr);
  }
}

// Where the mounts below /proc are, deepest last: a mount point in /proc/self/mountinfo is its
// fifth field, with space, tab, newline and backslash written as octal escapes.
std::vector<std::string> mountsBelowProc() {
  std::vector<std::string> found;
  std::ifstream info("/proc/self/mountinfo");
  for (std::string line; std::getline(info, line);) {
    size_t at = 0;
    for (int field = 1; field < 5 && at != std::string::npos; ++field) at = line.find(' ', at + 1);
    if (at == std::string::npos) continue;
    const std::string escaped = line.substr(at + 1, line.find(' ', at + 1) - at - 1);
    std::string point;
    for (size_t i = 0; i < escaped.size(); ++i) {
      if (escaped[i] == '\\' && i + 3 < escaped.size()) {
        point += static_cast<char>(std::strtol(escaped.substr(i + 1, 3).c_str(), nullptr, 8));
        i += 3;
      } else {
        point += escaped[i];
      }
    }
    if (point.starts_with("/proc/")) found.push_back(point);
  }
  return found;
}

// Detaches every mount below /proc, the deepest first.
bool layProcBare() {
  const std::vector<std::string> mounts = mountsBelowProc();
  for (auto m = mounts.rbegin(); m != mounts.rend(); ++m) {
    if (::umount2(m->c_str(), MNT_DETACH) != 0) return false;
  }
  return true;
}

// The tasks (threads) of this process's real user, what RLIMIT_NPROC counts; those /proc does not
// show (a PID namespace's that holds ours) are not among them. Read at every decoder's start: one
// read a process, nothing built.
uint64_t userTasks() {
  const unsigned long user = ::getuid();
  uint64_t tasks = 0;
  eachProcessStatus([&](const char* status) {
    const char* uid = std::strstr(status, "\nUid:");
    const char* threads = std::strstr(status, "\nThreads:");
    if (uid && threads && std::strtoul(uid + 6, nullptr, 10) == user) tasks += std::strtoull(threads + 10, nullptr, 10);
    return true;
  });
  return tasks;
}

// The bound that leaves this process `threads` tasks beside its user's other tasks now; never above
// the hard limit it has.
std::optional<ThreadBound> taskBound(uint64_t threads) {
  rlimit now{};
  if (::getrlimit(RLIMIT_NPROC, &now) != 0) return std::nullopt;
  const uint64_t others = userTasks();
  uint64_t bound = (others > 0 ? others - 1 : 0) + threads;
  if (now.rlim_max != RLIM_INFINITY && bound > now.rlim_max) bound = now.rlim_max;
  return ThreadBound{bound};
}

}  // namespace

bool memoryLimitEnforced() { return !kSanitizerShadow; }

bool fixStacks() {
  rlimit stack{};
  if (::getrlimit(RLIMIT_STACK, &stack) != 0) return false;
  stack.rlim_cur = stack.rlim_max == RLIM_INFINITY ? kThreadStackBytes
                                                   : std::min<rlim_t>(kThreadStackBytes, stack.rlim_max);
  if (::setrlimit(RLIMIT_STACK, &stack) != 0) return false;
  // The C library read the limit once, as the process started: new threads take this instead.
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) != 0) return false;
  const bool set = pthread_attr_setstacksize(&attr, kThreadStackBytes) == 0 && pthread_setattr_default_np(&attr) == 0;
  pthread_attr_destroy(&attr);
  return set;
}

bool dieWithParent(pid_t parent) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return false;
  // The parent ended before the signal was armed: the server, the first process of the zygote's
  // own process namespace (whose end takes every process in it along), or the zygote.
  return ::getppid() == parent;
}

bool dieWithParent(const UniqueFd& parent) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return false;
  // A process descriptor reads as ready once its process has ended.
  pollfd ended{parent.get(), POLLIN, 0};
  return ::poll(&ended, 1, 0) == 0;
}

bool leavePrivileges(Walls walls, std::optional<uid_t> user) {
  return (walls != Walls::namespaces || layProcBare()) && dropPrivileges(user);
}

bool enterZygote(pid_t parent) {
  return dieWithParent(parent) && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_DUMPABLE, 0) == 0 &&
         setLimit(RLIMIT_FSIZE, 0, 0) && setLimit(RLIMIT_CORE, 0, 0);
}

pid_t forkDecoder(Walls walls) {
  if (walls != Walls::namespaces) return ::fork();
  // fork() takes no namespace flags, so this is what it does, with them: the kernel writes the
  // child's thread id where the C library keeps it (or it would keep the zygote's, a number one
  // of the child's threads may get), and the child registers its robust futexes anew. The rest
  // of what fork() does is for locks other threads hold: the zygote has no other thread.
  int* tid = nullptr;
  robust_list_head* robust = nullptr;
  size_t robustBytes = 0;
  if (::prctl(PR_GET_TID_ADDRESS, &tid) != 0 ||
      ::syscall(SYS_get_robust_list, 0, &robust, &robustBytes) != 0)
    return -1;
  constexpr unsigned long kFlags =
      CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNS | CLONE_CHILD_SETTID | CLONE_CHILD_CLEARTID | SIGCHLD;
  const long pid = ::syscall(SYS_clone, kFlags, nullptr, nullptr, tid, nullptr);
  if (pid == 0) {
    ::syscall(SYS_set_robust_list, robust, robustBytes);
    endOnSignals();
  }
  return static_cast<pid_t>(pid);
}

bool mountOwnProc() {
  return ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_RDONLY, nullptr) == 0;
}

int endingSignal(int status, Walls walls) {
  if (WIFSIGNALED(status)) return WTERMSIG(status);
  if (walls != Walls::namespaces || !WIFEXITED(status)) return 0;
  const int signal = WEXITSTATUS(status) - 128;
  return std::find(std::begin(kEndingSignals), std::end(kEndingSignals), signal) != std::end(kEndingSignals) ? signal
                                                                                                               : 0;
}

std::optional<ThreadBound> enterSandbox(const DecoderLimits& limits, Walls walls) {
  // A /proc of its own, in which it is the only process there is.
  if (walls == Walls::namespaces && !mountOwnProc()) return std::nullopt;
  // In namespaces, every capability its user namespace gave it; elsewhere a check that it holds
  // none, as its zygote left it.
  if (!dropCapabilities()) return std::nullopt;
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return std::nullopt;
  // Other processes of its user, other decoders among them, read nothing of it through /proc.
  if (::prctl(PR_SET_DUMPABLE, 0) != 0) return std::nullopt;
  bool ok = setLimit(RLIMIT_FSIZE, 0, 0) && setLimit(RLIMIT_CORE, 0, 0) &&
            setLimit(RLIMIT_NOFILE, limits.openFiles, limits.openFiles) &&
            setLimit(RLIMIT_CPU, limits.lifetimeCpuSeconds, limits.lifetimeCpuSeconds);
  // Threads: in its own user namespace RLIMIT_NPROC counts its own (Linux 5.14 and later);
  // elsewhere every task of the user, counted while /proc still shows them.
  const std::optional<ThreadBound> bound =
      walls == Walls::namespaces ? ThreadBound{limits.threads} : taskBound(limits.threads);
  if (memoryLimitEnforced()) ok = ok && setLimit(RLIMIT_AS, limits.memoryBytes, limits.memoryBytes);
  // The priority it was started with, the server's: decoding is what a reader waits for, so it
  // takes the CPU as any program of the user's does. It may lower its priority, never raise it
  // (the filter holds a process the kernel would let past these limits).
  ok = ok && setLimit(RLIMIT_NICE, 0, 0) && setLimit(RLIMIT_RTPRIO, 0, 0);
  // A write past RLIMIT_FSIZE raises SIGXFSZ, whose default ends the process; nothing is
  // written either way, and a failed write is what the libraries expect to handle.
  ::signal(SIGXFSZ, SIG_IGN);
  if (walls == Walls::landlock) ok = ok && restrictReadsTo(landlockPaths());
  if (!ok || !bound || !installSyscallFilter()) return std::nullopt;
  return bound;
}

bool boundThreads(const ThreadBound& bound) {
  const rlim_t tasks = static_cast<rlim_t>(bound.tasks);
  return setLimit(RLIMIT_NPROC, tasks, tasks);
}

void limitNextCpu(std::chrono::seconds cpu) {
  rusage used{};
  rlimit limit{};
  if (::getrusage(RUSAGE_SELF, &used) != 0 || ::getrlimit(RLIMIT_CPU, &limit) != 0) return;
  const rlim_t spent = static_cast<rlim_t>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) + 1;
  rlim_t soft = spent + static_cast<rlim_t>(cpu.count());
  if (limit.rlim_max != RLIM_INFINITY && soft > limit.rlim_max) soft = limit.rlim_max;
  limit.rlim_cur = soft;
  ::setrlimit(RLIMIT_CPU, &limit);
}

}  // namespace messagesd
