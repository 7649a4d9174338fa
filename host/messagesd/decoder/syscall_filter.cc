#include "decoder/syscall_filter.h"

#include <fcntl.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <memory>

#include "base/sanitizers.h"

namespace messagesd {
namespace {

// The kernel reads these arguments as 32-bit values and ignores the upper half of the register:
// compared whole, a value with stray upper bits would slip past a rule on the lower half.
constexpr scmp_datum_t kLow32 = 0xffffffffu;

scmp_arg_cmp low32Equals(unsigned arg, scmp_datum_t value) {
  return {arg, SCMP_CMP_MASKED_EQ, kLow32, value & kLow32};
}

scmp_arg_cmp bitsEqual(unsigned arg, scmp_datum_t mask, scmp_datum_t value) {
  return {arg, SCMP_CMP_MASKED_EQ, mask, value};
}

// Calls with no argument that reaches beyond the process: memory, threads' own state, reading
// and stepping through descriptors the process holds, time, its own identity and usage.
constexpr int kPlainCalls[] = {
    // memory
    SCMP_SYS(brk), SCMP_SYS(mmap), SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(mprotect), SCMP_SYS(madvise),
    SCMP_SYS(mincore),
    // threads and their synchronisation, and ending
    SCMP_SYS(futex), SCMP_SYS(set_robust_list), SCMP_SYS(get_robust_list), SCMP_SYS(rseq),
    SCMP_SYS(set_tid_address), SCMP_SYS(sched_yield), SCMP_SYS(exit), SCMP_SYS(exit_group),
    // its own signal handling
    SCMP_SYS(rt_sigaction), SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigreturn), SCMP_SYS(sigaltstack),
    SCMP_SYS(restart_syscall),
    // time
    SCMP_SYS(clock_gettime), SCMP_SYS(clock_getres), SCMP_SYS(gettimeofday), SCMP_SYS(time),
    SCMP_SYS(nanosleep), SCMP_SYS(clock_nanosleep),
    // reading files by name (opening is checked below) and through descriptors it holds
    SCMP_SYS(read), SCMP_SYS(readv), SCMP_SYS(pread64), SCMP_SYS(preadv), SCMP_SYS(lseek), SCMP_SYS(close),
    SCMP_SYS(fstat), SCMP_SYS(stat), SCMP_SYS(lstat), SCMP_SYS(newfstatat), SCMP_SYS(statx), SCMP_SYS(fstatfs),
    SCMP_SYS(statfs), SCMP_SYS(access), SCMP_SYS(faccessat), SCMP_SYS(faccessat2), SCMP_SYS(readlink),
    SCMP_SYS(readlinkat), SCMP_SYS(getdents64), SCMP_SYS(getcwd), SCMP_SYS(fadvise64), SCMP_SYS(dup),
    SCMP_SYS(dup2), SCMP_SYS(dup3),
    // writing to what it holds: its socket, and standard error (the null device)
    SCMP_SYS(write), SCMP_SYS(writev),
    // the socket to the server
    SCMP_SYS(sendmsg), SCMP_SYS(recvmsg), SCMP_SYS(poll), SCMP_SYS(ppoll),
    // who and where it is, what it has used
    SCMP_SYS(getpid), SCMP_SYS(gettid), SCMP_SYS(getppid), SCMP_SYS(getuid), SCMP_SYS(geteuid),
    SCMP_SYS(getgid), SCMP_SYS(getegid), SCMP_SYS(getresuid), SCMP_SYS(getresgid), SCMP_SYS(getgroups),
    SCMP_SYS(uname), SCMP_SYS(getrusage), SCMP_SYS(times), SCMP_SYS(sysinfo), SCMP_SYS(getrandom),
    SCMP_SYS(sched_get_priority_max), SCMP_SYS(sched_get_priority_min),
    // what a thread reads of its own scheduling, by its thread id (no filter can tell a thread of
    // this process by its id; reading another's changes nothing of it)
    SCMP_SYS(sched_getaffinity), SCMP_SYS(sched_getparam), SCMP_SYS(sched_getscheduler), SCMP_SYS(sched_getattr),
    SCMP_SYS(getpriority),
};

// fcntl commands on its own descriptors. Not among them: F_SETOWN and F_SETSIG (signals to
// another process), F_SETLEASE, F_NOTIFY, and locks, which other processes would see.
constexpr int kFcntlCommands[] = {F_GETFD, F_SETFD, F_GETFL, F_DUPFD, F_DUPFD_CLOEXEC};

// prctl options: naming its threads.
constexpr int kPrctlOptions[] = {PR_SET_NAME, PR_GET_NAME};

// Scheduling changes of itself: only to the ordinary, batch or idle policy (never a real-time
// one), and to a nice value of 0 or more; the kernel's limits (sandbox.h) keep it from rising
// above the priority it was started with. Not among them: sched_setattr, whose policy no filter
// can read, and sched_setaffinity, whose CPU set no filter can read, so a decoder could widen the
// set of CPUs the server gave it. sched_setparam changes only a real-time priority, which it can
// never have.
constexpr int kOwnPolicies[] = {SCHED_OTHER, SCHED_BATCH, SCHED_IDLE, SCHED_OTHER | SCHED_RESET_ON_FORK,
                                SCHED_BATCH | SCHED_RESET_ON_FORK, SCHED_IDLE | SCHED_RESET_ON_FORK};
constexpr scmp_datum_t kLowestNice = 19;

// Namespaces and the like a new task could ask for; a thread asks for none of them.
constexpr scmp_datum_t kNewNamespaces = CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWUSER | CLONE_NEWPID |
                                        CLONE_NEWNET | CLONE_NEWCGROUP;

struct FilterFree {
  void operator()(scmp_filter_ctx ctx) const { seccomp_release(ctx); }
};

class Rules {
 public:
  explicit Rules(scmp_filter_ctx ctx) : ctx_(ctx) {}
  void allow(int call, std::initializer_list<scmp_arg_cmp> args = {}) { add(SCMP_ACT_ALLOW, call, args); }
  void answer(int call, int error) { add(SCMP_ACT_ERRNO(static_cast<uint32_t>(error)), call, {}); }
  bool ok() const { return ok_; }

 private:
  void add(uint32_t action, int call, std::initializer_list<scmp_arg_cmp> args) {
    ok_ = ok_ && seccomp_rule_add_array(ctx_, action, call, static_cast<unsigned>(args.size()), args.begin()) == 0;
  }
  scmp_filter_ctx ctx_;
  bool ok_ = true;
};

}  // namespace

bool installSyscallFilter() {
  std::unique_ptr<void, FilterFree> filter(seccomp_init(SCMP_ACT_ERRNO(EPERM)));
  scmp_filter_ctx ctx = filter.get();
  if (ctx == nullptr) return false;
  // Every thread, those the libraries started already included.
  if (seccomp_attr_set(ctx, SCMP_FLTATR_CTL_TSYNC, 1) != 0) return false;
  Rules rules(ctx);
  for (int call : kPlainCalls) rules.allow(call);
  // A sanitizer build's runtime tells whether memory is readable by writing it into a pipe.
  if (kSanitized) rules.allow(SCMP_SYS(pipe2));

  const auto self = static_cast<scmp_datum_t>(::getpid());
  for (scmp_datum_t who : {scmp_datum_t{0}, self}) {
    rules.allow(SCMP_SYS(sched_setparam), {low32Equals(0, who)});
    for (int policy : kOwnPolicies)
      rules.allow(SCMP_SYS(sched_setscheduler), {low32Equals(0, who), low32Equals(1, static_cast<scmp_datum_t>(policy))});
  }
  // Limits: any process's read, only its own changed (new limits given in the third argument).
  rules.allow(SCMP_SYS(prlimit64), {bitsEqual(2, ~scmp_datum_t{0}, 0)});
  rules.allow(SCMP_SYS(prlimit64), {low32Equals(0, 0)});
  rules.allow(SCMP_SYS(prlimit64), {low32Equals(0, self)});
  // Priority of the process itself (the caller's thread when `who` is 0), lowered only: a nice
  // value of 0 to 19, compared whole (a negative one is a large number).
  for (scmp_datum_t who : {scmp_datum_t{0}, self})
    rules.allow(SCMP_SYS(setpriority),
                {low32Equals(0, PRIO_PROCESS), low32Equals(1, who), {2, SCMP_CMP_LE, kLowestNice, 0}});

  // Signals to itself only: kill by its own id (never 0 or a negative group), a thread of its
  // own group, or its main thread.
  rules.allow(SCMP_SYS(kill), {low32Equals(0, self)});
  rules.allow(SCMP_SYS(tgkill), {low32Equals(0, self)});
  rules.allow(SCMP_SYS(tkill), {low32Equals(0, self)});
  rules.allow(SCMP_SYS(rt_sigqueueinfo), {low32Equals(0, self)});
  rules.allow(SCMP_SYS(rt_tgsigqueueinfo), {low32Equals(0, self)});

  // Threads, never processes. clone3 passes its flags in memory the filter cannot read: without
  // it the C library falls back to clone.
  rules.allow(SCMP_SYS(clone), {bitsEqual(0, CLONE_THREAD | kNewNamespaces, CLONE_THREAD)});
  rules.answer(SCMP_SYS(clone3), ENOSYS);

  // Files opened for reading only: access mode exactly read, nothing created, nothing cut.
  // openat2 passes its flags in memory: without it the C library opens with openat.
  constexpr scmp_datum_t kOpenMask = O_ACCMODE | O_CREAT | O_TRUNC | (O_TMPFILE & ~O_DIRECTORY);
  rules.allow(SCMP_SYS(open), {bitsEqual(1, kOpenMask, O_RDONLY)});
  rules.allow(SCMP_SYS(openat), {bitsEqual(2, kOpenMask, O_RDONLY)});
  rules.answer(SCMP_SYS(openat2), ENOSYS);

  for (int command : kFcntlCommands)
    rules.allow(SCMP_SYS(fcntl), {low32Equals(1, static_cast<scmp_datum_t>(command))});
  rules.allow(SCMP_SYS(fcntl), {low32Equals(1, F_SETFL), bitsEqual(2, O_ASYNC, 0)});

  for (int option : kPrctlOptions) rules.allow(SCMP_SYS(prctl), {low32Equals(0, static_cast<scmp_datum_t>(option))});

  // No request reaches a terminal or a device: every one is answered as for a plain file, which
  // is what a library that asks whether its output is a terminal expects.
  rules.answer(SCMP_SYS(ioctl), ENOTTY);

  return rules.ok() && seccomp_load(ctx) == 0;
}

}  // namespace messagesd
