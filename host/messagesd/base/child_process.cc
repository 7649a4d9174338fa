#include "base/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

extern char** environ;

namespace messagesd {

namespace {

using Clock = std::chrono::steady_clock;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

Pipe makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  Pipe p;
  p.read = Fd(fds[0]);
  p.write = Fd(fds[1]);
  ::fcntl(p.read.get(), F_SETFL, ::fcntl(p.read.get(), F_GETFL) | O_NONBLOCK);
  return p;
}

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

// One output stream of the child: read whatever is there without blocking.
struct Stream {
  Fd* fd;
  std::string* sink;
  bool open = true;
};

// Reads until the pipe is empty or closed, or a bounded amount has been read so that a child
// that never pauses cannot keep the caller from its deadline; false once the pipe is closed.
bool drain(Stream& s, size_t maxCapture) {
  char buf[65536];
  for (int round = 0; round < 16; ++round) {
    ssize_t n = ::read(s.fd->get(), buf, sizeof buf);
    if (n > 0) {
      size_t keep = std::min(static_cast<size_t>(n), maxCapture - std::min(maxCapture, s.sink->size()));
      s.sink->append(buf, keep);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;  // end of file or a read error: nothing more will come
  }
  return true;
}

// Waits up to `wait` for output or the child's end (`exitFd` turns readable, when there is
// one), draining what arrives.
void pump(Stream* streams, size_t count, int exitFd, Clock::duration wait, size_t maxCapture) {
  pollfd fds[3];
  size_t used = 0;
  size_t index[3];
  for (size_t i = 0; i < count; ++i) {
    if (!streams[i].open) continue;
    fds[used] = {streams[i].fd->get(), POLLIN, 0};
    index[used++] = i;
  }
  if (exitFd >= 0) {
    fds[used] = {exitFd, POLLIN, 0};
    index[used++] = count;
  }
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
  int ready = ::poll(fds, used, static_cast<int>(std::max<decltype(ms)>(ms, 0)));
  if (ready <= 0) return;
  for (size_t k = 0; k < used; ++k) {
    if (fds[k].revents == 0 || index[k] == count) continue;
    Stream& s = streams[index[k]];
    if (!drain(s, maxCapture)) s.open = false;
  }
}

bool reaped(pid_t pid, int& status) {
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno == EINTR) continue;
    return false;
  }
}

void signalChild(pid_t pid, int sig) {
  // The child leads its own process group, so processes it started go too.
  ::kill(-pid, sig);
  ::kill(pid, sig);
}

}  // namespace

ChildResult runChild(const std::string& program, const std::vector<std::string>& args,
                     const ChildOptions& options) {
  Pipe out = makePipe();
  Pipe err = makePipe();

  SpawnSetup setup;
  // dup2 clears close-on-exec on the target descriptors; the originals close at exec.
  posix_spawn_file_actions_adddup2(&setup.actions, out.write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, err.write.get(), STDERR_FILENO);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGHUP);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start " + program);
  out.write.reset();
  err.write.reset();

  // Wakes the wait below as soon as the child ends; without it the wait falls back to the
  // regular checks.
  Fd exitFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  ChildResult result;
  Stream streams[2] = {{&out.read, &result.out}, {&err.read, &result.err}};
  const auto deadline = Clock::now() + options.deadline;
  int status = 0;
  bool exited = false;
  for (;;) {
    if (reaped(pid, status)) {
      exited = true;
      break;
    }
    auto now = Clock::now();
    if (now >= deadline) break;
    pump(streams, 2, exitFd.get(), std::min<Clock::duration>(options.checkInterval, deadline - now), options.maxCapture);
  }

  if (!exited) {
    result.timedOut = true;
    signalChild(pid, SIGTERM);
    const auto killAt = Clock::now() + options.killGrace;
    while (!(exited = reaped(pid, status))) {
      auto now = Clock::now();
      if (now >= killAt) break;
      pump(streams, 2, exitFd.get(), std::min<Clock::duration>(options.checkInterval, killAt - now), options.maxCapture);
    }
    if (!exited) {
      signalChild(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    return result;
  }

  // Whatever the child wrote is in the pipes now; a process it left behind may still hold
  // them open, so take what is there and stop.
  for (auto& s : streams) {
    if (s.open) drain(s, options.maxCapture);
  }
  if (WIFSIGNALED(status)) {
    result.signaled = true;
    result.status = WTERMSIG(status);
  } else {
    result.status = WEXITSTATUS(status);
  }
  return result;
}

}  // namespace messagesd
