#include "lifecycle/lifecycle.h"

#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/environment.h"
#include "lifecycle/parent_watch.h"

namespace messagesd::disclaim {

std::atomic<pid_t> child{0};

namespace {

using SetDisclaim = int (*)(posix_spawnattr_t*, int);

// One write, so the line never interleaves with another process's output.
void writeLine(const std::string& line) {
  std::string out = line + "\n";
  ssize_t ignored = write(STDERR_FILENO, out.data(), out.size());
  (void)ignored;
}

std::string executablePath(const char* argv0) {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) return std::string(buf, static_cast<size_t>(n));
  return argv0 ? argv0 : "";
}

// A signal that arrives before the copy exists is kept and sent on once it does.
std::atomic<int> pendingSignal{0};

void forwardSignal(int sig) {
  int saved = errno;
  pid_t pid = child.load();
  if (pid > 0) {
    kill(pid, sig);
  } else {
    pendingSignal.store(sig);
  }
  errno = saved;
}

constexpr int kForwarded[] = {SIGTERM, SIGINT, SIGHUP};

void setForwarding(bool on) {
  struct sigaction sa {};
  sa.sa_handler = on ? forwardSignal : SIG_DFL;
  sigemptyset(&sa.sa_mask);
  for (int sig : kForwarded) sigaction(sig, &sa, nullptr);
}

[[noreturn]] void supervise(pid_t pid) {
  child.store(pid);
  if (int sig = pendingSignal.exchange(0)) kill(pid, sig);

  watchParentExit([] {
    pid_t pid = child.load();
    if (pid > 0) kill(pid, SIGTERM);
  });

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) std::exit(1);
  }
  if (WIFEXITED(status)) std::exit(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) std::exit(128 + WTERMSIG(status));
  std::exit(1);
}

}  // namespace

void ensure(int argc, char** argv) {
  const char* marker = std::getenv(kEnvKey);
  if (marker && std::strcmp(marker, "1") == 0) return;

  auto setDisclaim = reinterpret_cast<SetDisclaim>(dlsym(RTLD_DEFAULT, kDisclaimSymbol));
  if (!setDisclaim) {
    writeLine("zelk-messages: can't disclaim responsibility; privacy checks go to the parent process");
    return;
  }

  posix_spawnattr_t attrs;
  posix_spawnattr_init(&attrs);
  setDisclaim(&attrs, 1);

  std::string exe = executablePath(argc > 0 ? argv[0] : nullptr);
  std::vector<std::string> args{exe};
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // The whole environment with both markers replaced.
  std::vector<std::string> env = environmentWith({std::string(kEnvKey) + "=1",
                                                  std::string(kSupervisorKey) + "=" + std::to_string(getpid())});
  std::vector<char*> argPtrs = execArray(args);
  std::vector<char*> envPtrs = execArray(env);

  // Forwarding is in place before the copy starts, so a signal at that moment is neither lost
  // nor the end of a supervisor that leaves its copy behind. The copy starts with default
  // dispositions.
  setForwarding(true);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, exe.c_str(), nullptr, &attrs, argPtrs.data(), envPtrs.data());
  posix_spawnattr_destroy(&attrs);
  if (rc != 0) {
    writeLine("zelk-messages: re-spawn failed (" + std::to_string(rc) + "); running without disclaiming");
    setForwarding(false);
    if (int sig = pendingSignal.exchange(0)) raise(sig);
    return;
  }
  supervise(pid);
}

}  // namespace messagesd::disclaim
