#include "decoder/sandbox.h"

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/sanitizers.h"
#include "decoder/landlock.h"
#include "decoder/readable_paths.h"
#include "decoder/syscall_filter.h"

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

}  // namespace

bool memoryLimitEnforced() { return !kSanitizerShadow; }

bool dieWithParent(pid_t parent) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return false;
  // The parent ended before the signal was armed: the server, the first process of the decoder's
  // own process namespace (whose end takes every process in it along), or the zygote.
  return ::getppid() == parent;
}

bool enterZygote(pid_t parent) {
  return dieWithParent(parent) && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_DUMPABLE, 0) == 0 &&
         setLimit(RLIMIT_FSIZE, 0, 0) && setLimit(RLIMIT_CORE, 0, 0);
}

bool enterSandbox(const DecoderLimits& limits, pid_t parent, Walls walls) {
  if (!dieWithParent(parent)) return false;
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  // A user namespace of its own, in which RLIMIT_NPROC counts only its own threads (Linux 5.14
  // and later). Where one cannot be made, the pool counts them from outside.
  const bool ownUserNamespace = walls == Walls::namespaces && ::unshare(CLONE_NEWUSER) == 0;
  // Other processes of its user, other decoders among them, read nothing of it through /proc.
  if (::prctl(PR_SET_DUMPABLE, 0) != 0) return false;
  bool ok = setLimit(RLIMIT_FSIZE, 0, 0) && setLimit(RLIMIT_CORE, 0, 0) &&
            setLimit(RLIMIT_NOFILE, limits.openFiles, limits.openFiles) &&
            setLimit(RLIMIT_CPU, limits.lifetimeCpuSeconds, limits.lifetimeCpuSeconds);
  if (ownUserNamespace) ok = ok && setLimit(RLIMIT_NPROC, limits.threads, limits.threads);
  if (memoryLimitEnforced()) ok = ok && setLimit(RLIMIT_AS, limits.memoryBytes, limits.memoryBytes);
  // A write past RLIMIT_FSIZE raises SIGXFSZ, whose default ends the process; nothing is
  // written either way, and a failed write is what the libraries expect to handle.
  ::signal(SIGXFSZ, SIG_IGN);
  if (walls == Walls::landlock) ok = ok && restrictReadsTo(landlockPaths());
  return ok && installSyscallFilter();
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
