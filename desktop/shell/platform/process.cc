#include "platform/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

extern char** environ;

namespace zelk {
namespace {

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::vector<std::string> childEnvironment(const std::optional<std::string>& path) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    if (path && std::strncmp(*e, "PATH=", 5) == 0) continue;
    env.emplace_back(*e);
  }
  if (path) env.push_back("PATH=" + *path);
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

// A reader that went away gives EPIPE here, never a SIGPIPE that ends the process: the signal is
// blocked on this thread and a pending one is taken back.
int writeAll(int fd, std::string_view bytes) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  size_t done = 0;
  int failure = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that takes nothing would never finish; it counts as failed.
      failure = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (failure == EPIPE) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return failure;
}

std::string systemErrorText(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

std::optional<Child> Child::spawn(const SpawnOptions& options, std::string* error) {
  if (options.argv.empty()) {
    if (error) *error = systemErrorText(EINVAL);
    return std::nullopt;
  }
  int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
  const Stream modes[3] = {options.in, options.out, options.err};
  auto cleanup = [&] {
    for (auto& p : pipes) {
      if (p[0] >= 0) ::close(p[0]);
      if (p[1] >= 0) ::close(p[1]);
    }
  };
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == Stream::Pipe && ::pipe2(pipes[i], O_CLOEXEC) != 0) {
      if (error) *error = systemErrorText(errno);
      cleanup();
      return std::nullopt;
    }
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == Stream::Pipe) {
      posix_spawn_file_actions_adddup2(&actions, i == 0 ? pipes[i][0] : pipes[i][1], i);
    } else if (modes[i] == Stream::Null) {
      posix_spawn_file_actions_addopen(&actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv = options.argv;
  std::vector<std::string> env = childEnvironment(options.path);
  auto argvp = pointers(argv);
  auto envp = pointers(env);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, &attr, argvp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    if (error) *error = systemErrorText(rc);
    cleanup();
    return std::nullopt;
  }
  Child child;
  child.pid_ = pid;
  for (int i = 0; i < 3; ++i) {
    if (modes[i] != Stream::Pipe) continue;
    int ours = i == 0 ? pipes[i][1] : pipes[i][0];
    int theirs = i == 0 ? pipes[i][0] : pipes[i][1];
    ::close(theirs);
    (i == 0 ? child.in_ : i == 1 ? child.out_ : child.err_) = ours;
  }
  return child;
}

Child::Child(Child&& other) noexcept { *this = std::move(other); }

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    closeFd(in_);
    closeFd(out_);
    closeFd(err_);
    pid_ = other.pid_;
    waited_ = other.waited_;
    in_ = other.in_;
    out_ = other.out_;
    err_ = other.err_;
    other.pid_ = -1;
    other.in_ = other.out_ = other.err_ = -1;
  }
  return *this;
}

Child::~Child() {
  closeFd(in_);
  closeFd(out_);
  closeFd(err_);
}

int Child::releaseStdin() {
  int fd = in_;
  in_ = -1;
  return fd;
}

int Child::releaseStdout() {
  int fd = out_;
  out_ = -1;
  return fd;
}

int Child::releaseStderr() {
  int fd = err_;
  err_ = -1;
  return fd;
}

std::optional<std::string> Child::writeAndCloseStdin(const std::string& text) {
  int failure = in_ >= 0 ? writeAll(in_, text) : EBADF;
  closeFd(in_);
  if (failure) return systemErrorText(failure);
  return std::nullopt;
}

void Child::closeStdin() { closeFd(in_); }

int Child::wait() {
  if (pid_ < 0 || waited_) return -1;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  waited_ = true;
  if (r < 0 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::optional<int> Child::waitFor(std::chrono::milliseconds limit) {
  if (pid_ < 0 || waited_) return -1;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto left = [deadline] {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::clamp<std::chrono::milliseconds::rep>(ms.count(), 0, INT_MAX);
  };
  // A process descriptor becomes readable when the child ends. Without one (an old kernel, a
  // filter that refuses the call) the child is asked now and then.
  const int watch = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (watch >= 0) {
    int n;
    do {
      pollfd ready{watch, POLLIN, 0};
      n = ::poll(&ready, 1, static_cast<int>(left()));
    } while (n < 0 && errno == EINTR);
    ::close(watch);
    if (n <= 0) return std::nullopt;
    return wait();
  }
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r < 0 && errno == EINTR) continue;
    if (r != 0) {
      waited_ = true;
      return r < 0 || !WIFEXITED(status) ? -1 : WEXITSTATUS(status);
    }
    if (left() == 0) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<std::chrono::milliseconds::rep>(left(), 10)));
  }
}

void Child::signal(int sig) {
  if (pid_ > 0 && !waited_) ::kill(pid_, sig);
}

RunResult runToEnd(const SpawnOptions& options, const std::string& input) {
  RunResult result;
  auto child = Child::spawn(options, &result.error);
  if (!child) return result;
  result.started = true;
  // Fed from a thread of its own so that a child that writes before it reads never deadlocks us.
  std::thread feeder;
  if (child->stdinFd() >= 0) 
    feeder = std::thread([&child, &input, &result] {
      if (auto failure = child->writeAndCloseStdin(input)) result.inputError = *failure;
    });
  pollfd fds[2] = {{child->stdoutFd(), POLLIN, 0}, {child->stderrFd(), POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = (fds[0].fd >= 0) + (fds[1].fd >= 0);
  char buffer[8192];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].fd = -1;
        --open;
      } else {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      }
    }
  }
  if (feeder.joinable()) feeder.join();
  result.status = child->wait();
  return result;
}

std::optional<std::string> startDetached(const std::vector<std::string>& argv) {
  std::string error;
  auto child = Child::spawn({argv, std::nullopt, Stream::Inherit, Stream::Inherit, Stream::Inherit}, &error);
  if (!child) return error;
  std::thread([pid = child->pid()] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return std::nullopt;
}

namespace {

void reapInBackground(Child child) {
  auto running = std::make_shared<Child>(std::move(child));
  try {
    std::thread([running] { running->wait(); }).detach();
  } catch (const std::system_error&) {
    // No thread for the reaping: the child stays a zombie until the app ends; nothing else breaks.
  }
}

}  // namespace

WatchedStart startWatched(const std::vector<std::string>& argv, std::chrono::milliseconds grace) {
  WatchedStart result;
  auto child = Child::spawn({argv, std::nullopt, Stream::Inherit, Stream::Inherit, Stream::Inherit}, &result.error);
  if (!child) return result;
  result.started = true;
  result.status = child->waitFor(grace);
  if (!result.status) reapInBackground(std::move(*child));
  return result;
}

LimitedRun runWithLimit(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  LimitedRun result;
  auto child = Child::spawn({argv, std::nullopt, Stream::Inherit, Stream::Inherit, Stream::Inherit}, &result.error);
  if (!child) return result;
  result.started = true;
  result.pid = child->pid();
  if (auto status = child->waitFor(limit)) {
    result.status = *status;
    return result;
  }
  result.overran = true;
  // Not reaped yet, so the id still names the child even when it has just ended.
  child->signal(SIGKILL);
  reapInBackground(std::move(*child));
  return result;
}

std::optional<std::string> LineReader::next() {
  auto hand = [this](size_t end) {
    std::string line = buffer_.substr(start_, end - start_);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  };
  while (!overLong_) {
    const size_t nl = buffer_.find('\n', searched_);
    const size_t end = nl == std::string::npos ? buffer_.size() : nl;
    scanned_ += end - searched_ + (nl == std::string::npos ? 0 : 1);
    if (end - start_ > maxLine_) {
      overLong_ = true;
      break;
    }
    if (nl != std::string::npos) {
      std::string line = hand(nl);
      start_ = searched_ = nl + 1;
      return line;
    }
    searched_ = end;
    if (ended_) {
      if (start_ == buffer_.size()) return std::nullopt;
      std::string line = hand(buffer_.size());
      start_ = buffer_.size();
      return line;
    }
    // Lines already handed out go before the next read; what stays is the start of one line.
    buffer_.erase(0, start_);
    searched_ -= start_;
    start_ = 0;
    char chunk[8192];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) ended_ = true;
    else buffer_.append(chunk, static_cast<size_t>(n));
  }
  buffer_.clear();
  buffer_.shrink_to_fit();
  return std::nullopt;
}

}  // namespace zelk
