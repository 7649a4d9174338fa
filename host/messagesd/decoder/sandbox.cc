#include "decoder/sandbox.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "base/sanitizers.h"
#include "decoder/syscall_filter.h"

namespace messagesd {
namespace {

bool setLimit(int resource, rlim_t soft, rlim_t hard) {
  const rlimit limit{soft, hard};
  return ::setrlimit(resource, &limit) == 0;
}

}  // namespace

bool memoryLimitEnforced() { return !kSanitizerShadow; }

bool enterSandbox(const DecoderLimits& limits, pid_t parent) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return false;
  // The parent ended before the signal was armed: the server, or the first process of the
  // decoder's own process namespace, whose end takes every process in it along.
  if (::getppid() != parent) return false;
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  bool ok = setLimit(RLIMIT_FSIZE, 0, 0) && setLimit(RLIMIT_CORE, 0, 0) &&
            setLimit(RLIMIT_NOFILE, limits.openFiles, limits.openFiles) &&
            setLimit(RLIMIT_CPU, limits.lifetimeCpuSeconds, limits.lifetimeCpuSeconds);
  if (memoryLimitEnforced()) ok = ok && setLimit(RLIMIT_AS, limits.memoryBytes, limits.memoryBytes);
  // A write past RLIMIT_FSIZE raises SIGXFSZ, whose default ends the process; nothing is
  // written either way, and a failed write is what the libraries expect to handle.
  ::signal(SIGXFSZ, SIG_IGN);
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
