#include "decoder/zygote_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "base/environment.h"

namespace messagesd {
namespace {

struct SpawnAttributes {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnAttributes() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnAttributes() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// A socket pair: ours, and theirs kept clear of the numbers a child's actions set up, so that its
// dup2 always makes a copy without close-on-exec.
bool socketPair(UniqueFd& ours, UniqueFd& theirs) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
  ours = UniqueFd(pair[0]);
  const UniqueFd raw(pair[1]);
  theirs = UniqueFd(::fcntl(raw.get(), F_DUPFD_CLOEXEC, 10));
  return static_cast<bool>(theirs);
}

}  // namespace

std::unique_ptr<ZygoteProcess> ZygoteProcess::spawn(const std::string& program, const Confinement& confinement) {
  UniqueFd ours, theirs;
  if (!socketPair(ours, theirs)) return nullptr;
  // The kernel says who sent the ready frame (DecoderProcess::awaitReady) only when this end
  // asks for credentials before the frame is sent: a decoder may be ready before we look.
  const int on = 1;
  if (::setsockopt(ours.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) return nullptr;

  SpawnAttributes spawn;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&spawn.attr, &none);
  posix_spawnattr_setsigdefault(&spawn.attr, &all);
  // A session of its own: no controlling terminal to type into, no process group of the server's.
  posix_spawnattr_setflags(&spawn.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_addopen(&spawn.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // What the libraries print about a file would carry its content into the server's log.
  posix_spawn_file_actions_addopen(&spawn.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&spawn.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&spawn.actions, theirs.get(), wire::kDecoderSocket);
  posix_spawn_file_actions_addclosefrom_np(&spawn.actions, wire::kDecoderSocket + 1);

  std::vector<std::string> command = confinement.command(program, ::getpid());
  std::vector<char*> argv = execArray(command);
  std::vector<std::string> env = Confinement::environment();
  std::vector<char*> envp = execArray(env);

  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, argv[0], &spawn.actions, &spawn.attr, argv.data(), envp.data());
  if (error != 0) {
    errno = error;
    return nullptr;
  }
  return std::make_unique<ZygoteProcess>(pid, std::move(ours));
}

ZygoteProcess::~ZygoteProcess() { end(); }

void ZygoteProcess::end() {
  if (!alive_) return;
  if (owner_ == ::getpid()) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  alive_ = false;
  socket_ = UniqueFd();
}

bool ZygoteProcess::alive() {
  std::lock_guard<std::mutex> hold(lock_);
  if (!alive_) return false;
  if (owner_ == ::getpid() && ::waitpid(pid_, nullptr, WNOHANG) == pid_) {
    alive_ = false;
    socket_ = UniqueFd();
  }
  return alive_;
}

bool ZygoteProcess::awaitReady(wire::Deadline deadline) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!alive_) return false;
  const std::optional<wire::Frame> hello = wire::receive(socket_.get(), 256, deadline);
  if (hello && !hello->fd && hello->json == R"({"ready":true})") return true;
  // A program that cannot start (a library missing, limits it could not enter) ends by itself
  // right after its socket closes.
  if (!hello && owner_ == ::getpid()) {
    for (int tries = 0; tries < 100; ++tries) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        endedBeforeReady_ = WIFEXITED(status) ? "exited with status " + std::to_string(WEXITSTATUS(status))
                                              : "ended by signal " + std::to_string(WTERMSIG(status));
        alive_ = false;
        socket_ = UniqueFd();
        return false;
      }
      pollfd closed{socket_.get(), POLLIN, 0};
      if (::poll(&closed, 1, 0) <= 0) break;  // still quiet: it is slow, not gone
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  end();
  return false;
}

std::unique_ptr<DecoderProcess> ZygoteProcess::fork(bool spare) {
  UniqueFd ours, theirs;
  if (!socketPair(ours, theirs)) return nullptr;
  // The kernel says who sent the ready frame (DecoderProcess::awaitReady) only when this end
  // asks for credentials before the frame is sent: a decoder may be ready before we look.
  const int on = 1;
  if (::setsockopt(ours.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) return nullptr;
  std::lock_guard<std::mutex> hold(lock_);
  if (!alive_) return nullptr;
  // An order is a few bytes: it is taken at once by a zygote that lives.
  if (!wire::send(socket_.get(), spare ? R"({"op":"fork","warm":true})" : R"({"op":"fork"})", {}, theirs.get(),
                  std::chrono::steady_clock::now() + std::chrono::seconds(10))) {
    end();
    return nullptr;
  }
  return std::make_unique<DecoderProcess>(std::move(ours));
}

}  // namespace messagesd
