#include "decoder/sandbox.h"

#include <fcntl.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace messagesd {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerShadow = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitizerShadow = true;
#else
constexpr bool kSanitizerShadow = false;
#endif
#else
constexpr bool kSanitizerShadow = false;
#endif

bool setLimit(int resource, rlim_t soft, rlim_t hard) {
  const rlimit limit{soft, hard};
  return ::setrlimit(resource, &limit) == 0;
}

struct FilterFree {
  void operator()(scmp_filter_ctx ctx) const { seccomp_release(ctx); }
};

bool refuse(scmp_filter_ctx ctx, int syscall, int error = EPERM) {
  return seccomp_rule_add(ctx, SCMP_ACT_ERRNO(error), syscall, 0) == 0;
}

bool installFilter() {
  std::unique_ptr<void, FilterFree> filter(seccomp_init(SCMP_ACT_ALLOW));
  scmp_filter_ctx ctx = filter.get();
  if (ctx == nullptr) return false;
  bool ok = true;
  // Network and other processes: a decoder talks only over the socket it was given.
  for (int call : {SCMP_SYS(socket), SCMP_SYS(socketpair), SCMP_SYS(connect), SCMP_SYS(bind), SCMP_SYS(listen),
                   SCMP_SYS(accept), SCMP_SYS(accept4), SCMP_SYS(execve), SCMP_SYS(execveat), SCMP_SYS(ptrace),
                   SCMP_SYS(process_vm_readv), SCMP_SYS(process_vm_writev), SCMP_SYS(fork), SCMP_SYS(vfork),
                   SCMP_SYS(tkill), SCMP_SYS(pidfd_send_signal), SCMP_SYS(unshare), SCMP_SYS(setns),
                   SCMP_SYS(mount), SCMP_SYS(umount2), SCMP_SYS(pivot_root), SCMP_SYS(chroot), SCMP_SYS(bpf),
                   SCMP_SYS(perf_event_open), SCMP_SYS(userfaultfd), SCMP_SYS(keyctl), SCMP_SYS(add_key),
                   SCMP_SYS(request_key), SCMP_SYS(io_uring_setup), SCMP_SYS(io_uring_enter),
                   SCMP_SYS(io_uring_register), SCMP_SYS(personality)})
    ok = ok && refuse(ctx, call);
  // Writing to the file system.
  for (int call : {SCMP_SYS(creat), SCMP_SYS(truncate), SCMP_SYS(unlink), SCMP_SYS(unlinkat), SCMP_SYS(rename),
                   SCMP_SYS(renameat), SCMP_SYS(renameat2), SCMP_SYS(mkdir), SCMP_SYS(mkdirat), SCMP_SYS(rmdir),
                   SCMP_SYS(link), SCMP_SYS(linkat), SCMP_SYS(symlink), SCMP_SYS(symlinkat), SCMP_SYS(mknod),
                   SCMP_SYS(mknodat), SCMP_SYS(chmod), SCMP_SYS(fchmod), SCMP_SYS(fchmodat), SCMP_SYS(chown),
                   SCMP_SYS(fchown), SCMP_SYS(lchown), SCMP_SYS(fchownat), SCMP_SYS(utime), SCMP_SYS(utimes),
                   SCMP_SYS(utimensat), SCMP_SYS(futimesat), SCMP_SYS(setxattr), SCMP_SYS(lsetxattr),
                   SCMP_SYS(fsetxattr), SCMP_SYS(removexattr), SCMP_SYS(lremovexattr), SCMP_SYS(fremovexattr)})
    ok = ok && refuse(ctx, call);
  // Opening for anything but reading. openat2 takes its flags in memory the filter cannot see;
  // without it the C library opens with openat.
  ok = ok && refuse(ctx, SCMP_SYS(openat2), ENOSYS);
  const struct {
    int call;
    unsigned flagsArg;
  } opens[] = {{SCMP_SYS(open), 1}, {SCMP_SYS(openat), 2}};
  for (const auto& o : opens) {
    for (const auto& [mask, value] : {std::pair<scmp_datum_t, scmp_datum_t>{O_ACCMODE, O_WRONLY},
                                      {O_ACCMODE, O_RDWR},
                                      {O_CREAT, O_CREAT},
                                      {O_TRUNC, O_TRUNC}}) {
      const scmp_arg_cmp flags{o.flagsArg, SCMP_CMP_MASKED_EQ, mask, value};
      ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), o.call, 1, flags) == 0;
    }
  }
  // Threads yes, new processes no. clone3 passes its flags in memory: without it the C library
  // falls back to clone.
  ok = ok && refuse(ctx, SCMP_SYS(clone3), ENOSYS);
  ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(clone), 1,
                              scmp_arg_cmp{0, SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0}) == 0;
  // Signals only to itself.
  const auto self = static_cast<scmp_datum_t>(::getpid());
  const scmp_arg_cmp notSelf{0, SCMP_CMP_NE, self, 0};
  for (int call : {SCMP_SYS(kill), SCMP_SYS(tgkill), SCMP_SYS(rt_sigqueueinfo), SCMP_SYS(rt_tgsigqueueinfo)})
    ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), call, 1, notSelf) == 0;
  return ok && seccomp_load(ctx) == 0;
}

}  // namespace

bool memoryLimitEnforced() { return !kSanitizerShadow; }

bool enterSandbox(const DecoderLimits& limits, pid_t parent) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return false;
  if (::getppid() != parent) return false;  // the server ended before the signal was armed
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  bool ok = setLimit(RLIMIT_FSIZE, 0, 0) && setLimit(RLIMIT_CORE, 0, 0) &&
            setLimit(RLIMIT_NOFILE, limits.openFiles, limits.openFiles) &&
            setLimit(RLIMIT_CPU, limits.lifetimeCpuSeconds, limits.lifetimeCpuSeconds);
  if (memoryLimitEnforced()) ok = ok && setLimit(RLIMIT_AS, limits.memoryBytes, limits.memoryBytes);
  // A write past RLIMIT_FSIZE raises SIGXFSZ, whose default ends the process; nothing is
  // written either way, and a failed write is what the libraries expect to handle.
  ::signal(SIGXFSZ, SIG_IGN);
  return ok && installFilter();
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
