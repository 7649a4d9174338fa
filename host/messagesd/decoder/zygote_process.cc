#include "decoder/zygote_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/environment.h"

namespace messagesd {
namespace {

// How long a zygote asked to end may take to end its decoders before it is killed.
constexpr std::chrono::milliseconds kOrderlyEnd{2000};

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

// The most bytes a report of a decoder's end takes (decoder_run.h), with room to spare.
constexpr size_t kMaxReportBytes = 256;

// A report in its exact form, for a decoder numbered at most `lastSerial`; none otherwise.
std::optional<ZygoteProcess::DecoderEnd> endIn(const wire::Frame& frame, uint64_t lastSerial) {
  if (frame.fd || !frame.blob.empty()) return std::nullopt;
  const nlohmann::ordered_json r = nlohmann::ordered_json::parse(frame.json, nullptr, false);
  // Exactly these keys, in this order, as the zygote writes them.
  static const char* const kKeys[] = {"ended", "cpu", "peak", "signal", "status"};
  if (!r.is_object() || r.size() != std::size(kKeys)) return std::nullopt;
  size_t i = 0;
  for (auto item = r.begin(); item != r.end(); ++item, ++i) {
    if (item.key() != kKeys[i]) return std::nullopt;
  }
  if (!r["ended"].is_number_unsigned() || !r["cpu"].is_number() || !r["peak"].is_number_unsigned() ||
      !r["signal"].is_number_unsigned() || !r["status"].is_number_unsigned() || r.dump() != frame.json)
    return std::nullopt;
  const ZygoteProcess::DecoderEnd end{r["ended"].get<uint64_t>(), r["cpu"].get<double>(), r["peak"].get<uint64_t>(),
                                      static_cast<int>(r["signal"].get<uint64_t>()),
                                      static_cast<int>(r["status"].get<uint64_t>())};
  // Ended by a signal or with a status, never both; a signal the kernel has, a status a byte.
  const bool signalled = end.signal != 0;
  if (end.serial == 0 || end.serial > lastSerial || !std::isfinite(end.cpuSeconds) || end.cpuSeconds < 0 ||
      end.signal >= NSIG || end.status > 255 || (signalled && end.status != 0))
    return std::nullopt;
  return end;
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
  // A session of its own: no controlling terminal to type into, no process group of the server's,
  // and where the kernel groups sessions for the CPU, one group for all its decoders.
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

void ZygoteProcess::end(bool orderly) {
  if (!alive_) return;
  if (owner_ == ::getpid() && !orderly) {
    ::kill(pid_, SIGKILL);
  } else if (owner_ == ::getpid()) {
    // Asked first, by the end of its orders: it ends its decoders and reaps them, so that what
    // they spent is counted with it. One that does not end at once is killed.
    ::shutdown(socket_.get(), SHUT_RDWR);
    const UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    pollfd exited{pidfd.get(), POLLIN, 0};
    if (!pidfd || ::poll(&exited, 1, static_cast<int>(kOrderlyEnd.count())) <= 0) ::kill(pid_, SIGKILL);
  }
  if (owner_ == ::getpid()) {
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  alive_ = false;
  socket_ = UniqueFd();
}

bool ZygoteProcess::retire(const std::string& sender) {
  std::lock_guard<std::mutex> hold(retiredLock_);
  const bool first = retiredFor_.empty();
  retiredFor_.insert(sender);
  return first;
}

bool ZygoteProcess::retired() const {
  std::lock_guard<std::mutex> hold(retiredLock_);
  return !retiredFor_.empty();
}

bool ZygoteProcess::retiredFor(const std::string& sender) const {
  std::lock_guard<std::mutex> hold(retiredLock_);
  return retiredFor_.count(sender) != 0;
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
  end(false);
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
  const uint64_t serial = ++lastSerial_;
  const std::string order =
      R"({"op":"fork","n":)" + std::to_string(serial) + (spare ? R"(,"warm":true})" : "}");
  // An order is a few bytes: it is taken at once by a zygote that lives.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  if (!wire::send(socket_.get(), order, {}, theirs.get(), deadline)) {
    end(false);
    return nullptr;
  }
  return std::make_unique<DecoderProcess>(std::move(ours), serial);
}

std::vector<ZygoteProcess::DecoderEnd> ZygoteProcess::takeEnds() {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<DecoderEnd> ends;
  while (alive_) {
    // Only a whole frame is read: the rest of one comes with the next look.
    const std::optional<wire::Waiting> waiting = wire::peek(socket_.get());
    if (!waiting) break;
    if (waiting->bytes > kMaxReportBytes) {
      end(false);  // what follows can no longer be told apart
      break;
    }
    if (!waiting->whole) break;
    const std::optional<wire::Frame> frame = wire::receive(socket_.get(), kMaxReportBytes, wire::Deadline::min());
    if (!frame) {
      end(false);
      break;
    }
    if (const std::optional<DecoderEnd> e = endIn(*frame, lastSerial_)) ends.push_back(*e);
  }
  return ends;
}

std::vector<ZygoteProcess::DecoderEnd> ZygoteProcess::finish() {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<DecoderEnd> ends;
  if (!alive_ || owner_ != ::getpid()) return ends;
  // The end of its orders; its reports come on until it has reaped every decoder and exits.
  ::shutdown(socket_.get(), SHUT_WR);
  const wire::Deadline until = std::chrono::steady_clock::now() + kOrderlyEnd;
  while (const std::optional<wire::Frame> frame = wire::receive(socket_.get(), kMaxReportBytes, until)) {
    if (const std::optional<DecoderEnd> e = endIn(*frame, lastSerial_)) ends.push_back(*e);
  }
  end();
  return ends;
}

}  // namespace messagesd
