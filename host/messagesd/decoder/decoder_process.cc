#include "decoder/decoder_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

#include "base/environment.h"
#include "decoder/confinement.h"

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

}  // namespace

std::unique_ptr<DecoderProcess> DecoderProcess::spawn(const std::string& program, const Confinement& confinement) {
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
  if (::posix_spawn(&pid, argv[0], &spawn.actions, &spawn.attr, argv.data(), envp.data()) != 0) return nullptr;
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

namespace {

// utime + stime of one process, in clock ticks.
uint64_t cpuTicks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  uint64_t ticks = 0;
  for (int i = 3; fields >> field && i <= 15; ++i) {
    if (i == 14 || i == 15) ticks += std::strtoull(field.c_str(), nullptr, 10);
  }
  return ticks;
}

// The process and everything it started, depth first.
void addTree(pid_t pid, uint64_t& ticks, int depth) {
  ticks += cpuTicks(pid);
  if (depth > 4) return;
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  for (pid_t child; children >> child;) addTree(child, ticks, depth + 1);
}

}  // namespace

double processTreeCpuSeconds(pid_t pid) {
  uint64_t ticks = 0;
  addTree(pid, ticks, 0);
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double DecoderProcess::cpuSeconds() const { return alive_ ? processTreeCpuSeconds(pid_) : 0; }

std::optional<wire::Frame> DecoderProcess::exchange(std::string_view json, std::string_view blob, int fd,
                                                    wire::Deadline deadline) {
  sent_ = false;
  if (!alive()) return std::nullopt;
  pollfd early{socket_.get(), POLLIN, 0};
  int spoke;
  while ((spoke = ::poll(&early, 1, 0)) < 0 && errno == EINTR) {
  }
  if (spoke != 0) {
    end();
    return std::nullopt;
  }
  sent_ = true;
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
