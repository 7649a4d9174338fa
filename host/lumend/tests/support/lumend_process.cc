#include "tests/support/lumend_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace lumend::testing {

std::optional<std::string> terminalUnavailable() {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return std::string("no pseudo-terminal: posix_openpt: ") + std::strerror(errno);
  std::optional<std::string> why;
  const char* name = nullptr;
  if (grantpt(master) != 0 || unlockpt(master) != 0 || (name = ptsname(master)) == nullptr) {
    why = std::string("no pseudo-terminal: ") + std::strerror(errno);
  } else if (const int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC); slave < 0) {
    why = std::string("no pseudo-terminal: open ") + name + ": " + std::strerror(errno);
  } else {
    close(slave);
  }
  close(master);
  return why;
}

LumendProcess::LumendProcess(std::string program, std::vector<std::string> args, StdinKind stdinKind) {
  int out[2], err[2], in[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  int childIn = -1;
  switch (stdinKind) {
    case StdinKind::pipe:
      if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
      childIn = in[0];
      stdinFd_ = in[1];
      break;
    case StdinKind::devNull:
      childIn = open("/dev/null", O_RDONLY | O_CLOEXEC);
      break;
    case StdinKind::terminal: {
      stdinFd_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (stdinFd_ < 0 || grantpt(stdinFd_) != 0 || unlockpt(stdinFd_) != 0) throw std::runtime_error("pty");
      childIn = open(ptsname(stdinFd_), O_RDWR | O_NOCTTY | O_CLOEXEC);
      break;
    }
  }
  if (childIn < 0) throw std::runtime_error("stdin");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, childIn, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // The child starts with no signal blocked or ignored, whatever the test runner had.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigemptyset(&all);
  sigaddset(&all, SIGINT);
  sigaddset(&all, SIGUSR1);
  sigaddset(&all, SIGPIPE);
  sigaddset(&all, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(program.data());
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(childIn);
  close(out[1]);
  close(err[1]);
  if (rc != 0) throw std::runtime_error("spawn " + program);
  outReader_ = std::thread([this, fd = out[0]] { drain(fd, true); });
  errReader_ = std::thread([this, fd = err[0]] { drain(fd, false); });
}

LumendProcess::~LumendProcess() {
  if (!status_) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (stdinFd_ >= 0) close(stdinFd_);
  // Our pipes may also be held by grandchildren of a test; they end with the child's group.
  outReader_.join();
  errReader_.join();
}

void LumendProcess::drain(int fd, bool isOut) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard<std::mutex> guard(lock_);
    if (isOut) {
      out_.insert(out_.end(), buffer, buffer + n);
    } else {
      err_.append(buffer, static_cast<size_t>(n));
    }
    changed_.notify_all();
  }
  close(fd);
  std::lock_guard<std::mutex> guard(lock_);
  --openStreams_;
  changed_.notify_all();
}

void LumendProcess::send(const std::string& text) {
  size_t at = 0;
  while (at < text.size()) {
    const ssize_t n = write(stdinFd_, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("write to the child's standard input");
    at += static_cast<size_t>(n);
  }
}

void LumendProcess::closeStdin() {
  if (stdinFd_ >= 0) close(stdinFd_);
  stdinFd_ = -1;
}

void LumendProcess::signal(int signo) { kill(pid_, signo); }

std::optional<int> LumendProcess::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = status;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The child is gone: let the readers collect the rest of its output (a grandchild may
  // hold the pipes a little longer).
  std::unique_lock<std::mutex> guard(lock_);
  changed_.wait_for(guard, std::chrono::seconds(60), [&] { return openStreams_ == 0; });
  return status_;
}

Bytes LumendProcess::out() {
  std::lock_guard<std::mutex> guard(lock_);
  return out_;
}

std::string LumendProcess::err() {
  std::lock_guard<std::mutex> guard(lock_);
  return err_;
}

bool LumendProcess::waitFor(const std::function<bool(const Bytes&, const std::string&)>& ready,
                            std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> guard(lock_);
  return changed_.wait_for(guard, timeout, [&] { return ready(out_, err_) || openStreams_ == 0; }) &&
         ready(out_, err_);
}

}  // namespace lumend::testing
