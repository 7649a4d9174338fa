#include "decoder/decoder_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace messagesd {
namespace {

// An ended decoder is gone in a moment (SIGKILL); one stuck in the kernel is not waited for
// longer than this.
constexpr std::chrono::seconds kEndWait{10};
// A process's descriptors close as it ends, a moment before it has ended: a decoder whose socket
// closed has this long to end by itself before it counts as having closed it while it lived.
constexpr std::chrono::seconds kClosingWait{1};

// What /proc/<pid>/stat says of a process: read at each lease and give-back and by the watch, so
// read with one system call and no stream.
struct Stat {
  char state = 0;
  uint64_t cpuTicks = 0;  // utime + stime
  int threads = 0;
};

std::optional<Stat> statOf(pid_t pid) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const UniqueFd file(::open(path, O_RDONLY | O_CLOEXEC));
  if (!file) return std::nullopt;
  char text[1024];
  const ssize_t n = ::read(file.get(), text, sizeof text - 1);
  if (n <= 0) return std::nullopt;
  text[n] = '\0';
  // The command name may hold anything: the fields start after its last ')'.
  const char* at = std::strrchr(text, ')');
  if (!at) return std::nullopt;
  ++at;
  Stat st;
  // Fields counted from 1 with the pid: 3 the state, 14 and 15 the CPU, 20 the threads.
  for (int field = 3; field <= 20; ++field) {
    while (*at == ' ') ++at;
    if (*at == '\0') return std::nullopt;
    char* end = nullptr;
    if (field == 3) {
      st.state = *at;
      end = const_cast<char*>(at + 1);
    } else {
      const unsigned long long value = std::strtoull(at, &end, 10);
      if (field == 14 || field == 15) st.cpuTicks += value;
      if (field == 20) st.threads = static_cast<int>(value);
    }
    at = end;
  }
  return st;
}

// The process and everything it started, depth first.
void addTree(pid_t pid, uint64_t& ticks, int depth) {
  if (const std::optional<Stat> st = statOf(pid)) ticks += st->cpuTicks;
  if (depth > 4) return;
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  for (pid_t child; children >> child;) addTree(child, ticks, depth + 1);
}

double secondsOf(uint64_t ticks) { return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK)); }

// The one check before a descriptor goes to a decoder: only a regular file opened for reading
// alone. A folder leads out of any sandbox (openat and ".." reach the whole file system, and a
// kept copy keeps the way open), a socket or a device reaches what is behind it, and a
// descriptor open for writing lets the decoder change what it reads.
bool handable(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_ACCMODE) == O_RDONLY && (flags & O_PATH) == 0;
}

}  // namespace

double processTreeCpuSeconds(pid_t pid) {
  uint64_t ticks = 0;
  addTree(pid, ticks, 0);
  return secondsOf(ticks);
}

std::optional<double> processCpuSeconds(pid_t pid) {
  clockid_t clock;
  timespec used{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &used) != 0) return std::nullopt;
  return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

std::optional<DecoderHandle::Usage> DecoderHandle::usage() const {
  const std::optional<Stat> st = statOf(pid_);
  const std::optional<double> cpu = cpuSeconds();
  // A process that has ended and waits to be reaped is "Z".
  if (!st || !cpu || st->state == 'Z') return std::nullopt;
  return Usage{*cpu, st->threads};
}

std::optional<double> DecoderHandle::cpuSeconds() const {
  // To the nanosecond: a link preview's share is tens of milliseconds, less than a few of /proc's
  // clock ticks.
  const std::optional<double> used = processCpuSeconds(pid_);
  // Read before it was found still running: the id named this process, not another that took it.
  if (exited()) return std::nullopt;
  return used;
}

void DecoderHandle::kill(Ended why) {
  Ended no = Ended::no;
  endedBy_.compare_exchange_strong(no, why);
  ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
}

bool DecoderHandle::exited() const {
  pollfd p{pidfd_.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

void DecoderHandle::awaitExit(wire::Deadline deadline) const {
  for (;;) {
    pollfd p{pidfd_.get(), POLLIN, 0};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

void DecoderHandle::awaitReaped(wire::Deadline deadline) const {
  awaitExit(deadline);
  // No descriptor tells when a process is reaped; its zygote does so at once, and until then a
  // signal still finds it.
  auto pause = std::chrono::microseconds(50);
  while (::syscall(SYS_pidfd_send_signal, pidfd_.get(), 0, nullptr, 0) == 0 &&
         std::chrono::steady_clock::now() + pause < deadline) {
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(10'000));
  }
}

DecoderProcess::~DecoderProcess() { end(); }

void DecoderProcess::end() {
  if (!alive_) return;
  kill();
  if (handle_ && owner_ == ::getpid()) handle_->awaitReaped(std::chrono::steady_clock::now() + kEndWait);
}

void DecoderProcess::kill() {
  if (!alive_) return;
  if (handle_) {
    if (!cpuAtEnd_) cpuAtEnd_ = cpuSeconds();
    if (owner_ == ::getpid()) ::syscall(SYS_pidfd_send_signal, handle_->pidfd(), SIGKILL, nullptr, 0);
  }
  alive_ = false;
  socket_ = UniqueFd();
}

bool DecoderProcess::exited() {
  if (!alive_) return true;
  if (!handle_ || !handle_->exited()) return false;
  alive_ = false;
  socket_ = UniqueFd();
  return true;
}

bool DecoderProcess::awaitReady(wire::Deadline deadline) {
  if (!alive()) return false;
  // The kernel says who sent the ready frame, in this process's view of process ids (a decoder
  // in namespaces of its own knows itself by another number): the socket asked for credentials
  // before the decoder was forked (ZygoteProcess::fork), and asks for none after.
  const int off = 0;
  const std::optional<wire::Frame> hello = wire::receive(socket_.get(), 256, deadline);
  ::setsockopt(socket_.get(), SOL_SOCKET, SO_PASSCRED, &off, sizeof off);
  if (!hello || hello->fd || hello->json != R"({"ready":true})" || hello->sender <= 0) {
    end();
    return false;
  }
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, hello->sender, 0)));
  if (!pidfd) {
    end();
    return false;
  }
  handle_ = std::make_shared<DecoderHandle>(hello->sender, std::move(pidfd));
  return true;
}

double DecoderProcess::cpuSeconds() const {
  if (!handle_) return 0;
  if (!alive_) return cpuAtEnd_.value_or(0);
  return handle_->cpuSeconds().value_or(cpuAtEnd_.value_or(0));
}

double DecoderProcess::markCpu() { return cpuMark_ = cpuSeconds(); }

double DecoderProcess::cpuSinceMark() const { return cpuSeconds() - cpuMark_; }

void DecoderProcess::endAfter(Failure why) {
  failure_ = why;
  // Its CPU as it was when it failed: it is gone once ended.
  cpuAtEnd_ = cpuSeconds();
  endedAlive_ = alive_ && handle_ && !handle_->exited();
  if (why == Failure::deadline) {
    kill();
  } else {
    end();
  }
}

void DecoderProcess::endClosed() {
  if (handle_) handle_->awaitExit(std::chrono::steady_clock::now() + kClosingWait);
  endAfter(Failure::broken);
}

std::optional<wire::Frame> DecoderProcess::exchange(std::string_view json, std::string_view blob, int fd,
                                                    wire::Deadline deadline, size_t maxAnswerBytes) {
  failure_ = Failure::none;
  if (fd >= 0 && !handable(fd)) {
    failure_ = Failure::refused;
    return std::nullopt;
  }
  if (!alive()) {
    failure_ = Failure::notSent;
    return std::nullopt;
  }
  pollfd early{socket_.get(), POLLIN, 0};
  int spoke;
  while ((spoke = ::poll(&early, 1, 0)) < 0 && errno == EINTR) {
  }
  if (spoke != 0) {
    endAfter(Failure::notSent);
    return std::nullopt;
  }
  if (!wire::send(socket_.get(), json, blob, fd, deadline)) {
    // A request not taken in its time is the deadline's: the decoder did not read it. Otherwise
    // its socket closed.
    if (std::chrono::steady_clock::now() >= deadline) {
      endAfter(Failure::deadline);
    } else {
      endClosed();
    }
    return std::nullopt;
  }
  return receive(deadline, maxAnswerBytes);
}

std::optional<wire::Frame> DecoderProcess::next(wire::Deadline deadline, size_t maxAnswerBytes) {
  failure_ = Failure::none;
  if (!alive()) {
    failure_ = Failure::broken;
    return std::nullopt;
  }
  return receive(deadline, maxAnswerBytes);
}

std::optional<wire::Frame> DecoderProcess::receive(wire::Deadline deadline, size_t maxAnswerBytes) {
  wire::Stop why = wire::Stop::none;
  std::optional<wire::Frame> answer = wire::receive(socket_.get(), maxAnswerBytes, deadline, client_, &why);
  // A decoder never sends a descriptor back.
  if (answer && answer->fd) {
    endAfter(Failure::broken);
    return std::nullopt;
  }
  if (!answer && why == wire::Stop::closed) {
    endClosed();
  } else if (!answer) {
    endAfter(why == wire::Stop::deadline    ? Failure::deadline
             : why == wire::Stop::abandoned ? Failure::abandoned
                                            : Failure::broken);
  }
  return answer;
}

}  // namespace messagesd
