#include "decoder/decoder_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/environment.h"

namespace messagesd {
namespace {

// The descriptor the decoder finds its socket on.
constexpr int kDecoderSocket = 3;

// What the libraries read from the environment to size themselves: one malloc arena and few
// worker threads keep the memory limit meaningful, and the pool (half the CPUs) times two threads
// keeps decoding from taking every CPU.
const std::vector<std::string> kDecoderEnvironment = {"MALLOC_ARENA_MAX=1", "VIPS_CONCURRENCY=2",
                                                       "OMP_NUM_THREADS=1"};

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

}  // namespace

std::unique_ptr<DecoderProcess> DecoderProcess::spawn(const std::string& program) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return nullptr;
  UniqueFd ours(pair[0]), raw(pair[1]);
  // Kept clear of the numbers the child's actions set up, so its dup2 always makes a copy
  // without close-on-exec.
  UniqueFd theirs(::fcntl(raw.get(), F_DUPFD_CLOEXEC, 10));
  if (!theirs) return nullptr;
  raw = UniqueFd();

  SpawnAttributes spawn;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&spawn.attr, &none);
  posix_spawnattr_setsigdefault(&spawn.attr, &all);
  posix_spawnattr_setflags(&spawn.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_addopen(&spawn.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // What the libraries print about a file would carry its content into the server's log.
  posix_spawn_file_actions_addopen(&spawn.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&spawn.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&spawn.actions, theirs.get(), kDecoderSocket);
  posix_spawn_file_actions_addclosefrom_np(&spawn.actions, kDecoderSocket + 1);

  const std::string parent = std::to_string(::getpid());
  std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(parent.c_str()), nullptr};
  std::vector<std::string> env = environmentWith(kDecoderEnvironment);
  std::vector<char*> envp = execArray(env);

  pid_t pid = -1;
  if (::posix_spawn(&pid, program.c_str(), &spawn.actions, &spawn.attr, argv.data(), envp.data()) != 0)
    return nullptr;
  return std::make_unique<DecoderProcess>(pid, std::move(ours));
}

DecoderProcess::~DecoderProcess() { end(); }

void DecoderProcess::end() {
  if (!alive_) return;
  if (owner_ == ::getpid()) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  alive_ = false;
  socket_ = UniqueFd();
}

bool DecoderProcess::exited() {
  if (!alive_) return true;
  if (owner_ != ::getpid()) return false;
  if (::waitpid(pid_, nullptr, WNOHANG) != pid_) return false;
  alive_ = false;
  socket_ = UniqueFd();
  return true;
}

bool DecoderProcess::awaitReady(wire::Deadline deadline) {
  if (!alive()) return false;
  const std::optional<wire::Frame> hello = wire::receive(socket_.get(), 256, deadline);
  if (!hello || hello->fd || hello->json != R"({"ready":true})") {
    end();
    return false;
  }
  return true;
}

std::optional<wire::Frame> DecoderProcess::exchange(std::string_view json, std::string_view blob, int fd,
                                                    wire::Deadline deadline) {
  if (!alive()) return std::nullopt;
  if (!wire::send(socket_.get(), json, blob, fd, deadline)) {
    end();
    return std::nullopt;
  }
  return next(deadline);
}

std::optional<wire::Frame> DecoderProcess::next(wire::Deadline deadline) {
  if (!alive()) return std::nullopt;
  std::optional<wire::Frame> answer = wire::receive(socket_.get(), kMaxAnswerBytes, deadline);
  // A decoder never sends a descriptor back.
  if (!answer || answer->fd) {
    end();
    return std::nullopt;
  }
  return answer;
}

}  // namespace messagesd
