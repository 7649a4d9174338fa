// Runs a program where no namespace can be made, as in a container whose seccomp profile refuses
// them: every call that makes or joins one is refused, for the program and everything it starts.
// With --no-landlock, also as on a kernel without Landlock: its calls answer ENOSYS.
// Usage: no_namespaces [--no-landlock] <program> [args...]
#include <errno.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <initializer_list>
#include <string_view>

int main(int argc, char** argv) {
  const bool noLandlock = argc > 1 && std::string_view(argv[1]) == "--no-landlock";
  if (noLandlock) {
    --argc;
    ++argv;
  }
  if (argc < 2) return 2;
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (ctx == nullptr) return 3;
  bool ok = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(unshare), 0) == 0 &&
            seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(setns), 0) == 0 &&
            seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) == 0;
  // Any one of the flags is enough to be refused.
  for (scmp_datum_t flag : {CLONE_NEWNS, CLONE_NEWUTS, CLONE_NEWIPC, CLONE_NEWUSER, CLONE_NEWPID, CLONE_NEWNET,
                            CLONE_NEWCGROUP}) {
    ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(clone), 1,
                                scmp_arg_cmp{0, SCMP_CMP_MASKED_EQ, flag, flag}) == 0;
  }
  if (noLandlock) {
    for (int call : {SCMP_SYS(landlock_create_ruleset), SCMP_SYS(landlock_add_rule), SCMP_SYS(landlock_restrict_self)})
      ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), call, 0) == 0;
  }
  ok = ok && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && seccomp_load(ctx) == 0;
  seccomp_release(ctx);
  if (!ok) return 3;
  ::execv(argv[1], argv + 1);
  std::perror(argv[1]);
  return 127;
}
