#include "tests/support/running_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace messagesd::testing {
namespace {

std::vector<std::string> childEnvironment(const EnvChanges& changes) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    if (!changes.count(name)) env.push_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

int shellCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

RunningProgram::RunningProgram(const std::vector<std::string>& argv, const EnvChanges& env) {
  // A child that is gone must not take the test down with a write to its closed input.
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  // Children start with default signal dispositions and an empty mask whatever the test does.
  posix_spawnattr_t attrs;
  posix_spawnattr_init(&attrs);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attrs, &all);
  posix_spawnattr_setsigmask(&attrs, &none);
  posix_spawnattr_setflags(&attrs, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> args = argv;
  std::vector<std::string> envs = childEnvironment(env);
  auto argPtrs = pointers(args);
  auto envPtrs = pointers(envs);
  int rc = posix_spawn(&pid_, args.at(0).c_str(), &actions, &attrs, argPtrs.data(), envPtrs.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attrs);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
  }
  stdin_ = in[1];
  out_->reader = std::thread(drain, out[0], out_.get());
  err_->reader = std::thread(drain, err[0], err_.get());
}

RunningProgram::~RunningProgram() {
  if (!status_) {
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  closeStdin();
  // Grandchildren may still hold the pipes: give them a moment, then stop reading.
  for (Stream* s : {out_.get(), err_.get()}) {
    collected(*s, std::chrono::seconds(2));
    s->stop.store(true);
    if (s->reader.joinable()) s->reader.join();
  }
}

void RunningProgram::drain(int fd, Stream* stream) {
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, 100);
    if (ready == 0 && !stream->stop.load()) continue;
    ssize_t n = ready > 0 ? read(fd, buf, sizeof buf) : 0;
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard<std::mutex> hold(stream->lock);
    if (n <= 0) {
      stream->ended = true;
      stream->changed.notify_all();
      break;
    }
    stream->data.append(buf, static_cast<size_t>(n));
    stream->changed.notify_all();
  }
  close(fd);
}

void RunningProgram::writeStdin(const std::string& bytes) {
  size_t done = 0;
  while (stdin_ >= 0 && done < bytes.size()) {
    ssize_t n = write(stdin_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

void RunningProgram::closeStdin() {
  if (stdin_ >= 0) close(stdin_);
  stdin_ = -1;
}

std::optional<std::string> RunningProgram::readLine(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> hold(out_->lock);
  std::optional<std::string> line;
  out_->changed.wait_for(hold, timeout, [&] {
    size_t nl = out_->data.find('\n', out_->consumed);
    if (nl != std::string::npos) {
      line = out_->data.substr(out_->consumed, nl - out_->consumed);
      out_->consumed = nl + 1;
      return true;
    }
    return out_->ended;
  });
  return line;
}

std::optional<int> RunningProgram::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = shellCode(status);
      return status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string RunningProgram::collected(Stream& s, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> hold(s.lock);
  s.changed.wait_for(hold, timeout, [&] { return s.ended; });
  return s.data;
}

std::string RunningProgram::stdoutText(std::chrono::milliseconds timeout) { return collected(*out_, timeout); }
std::string RunningProgram::stderrText(std::chrono::milliseconds timeout) { return collected(*err_, timeout); }

bool RunningProgram::waitForStderr(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> hold(err_->lock);
  return err_->changed.wait_for(hold, timeout, [&] {
    return err_->data.find(text) != std::string::npos || err_->ended;
  }) && err_->data.find(text) != std::string::npos;
}

RunResult runProgram(const std::vector<std::string>& argv, const EnvChanges& env,
                     const std::string& input, std::chrono::milliseconds timeout) {
  RunningProgram child(argv, env);
  child.writeStdin(input);
  child.closeStdin();
  RunResult result;
  auto code = child.wait(timeout);
  result.code = code ? *code : -1;
  result.out = child.stdoutText();
  result.err = child.stderrText();
  return result;
}

}  // namespace messagesd::testing
