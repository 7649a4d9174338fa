// DecoderProcess: one running decoder, seen from the server. A zygote of the decoder program
// (zygote_process.h) forks it with one end of a socket pair as its descriptor 3 and nothing else
// of the server's; it counts as started once it has sent its ready frame, whose credentials tell
// the kernel's view of who it is. It is not the server's child: the server reaches it through a
// process descriptor (pidfd), which names that process and no other, and its zygote reaps it. An
// exchange that fails in any way (the decoder crashed, was killed by a limit, answered nothing by
// the deadline, or answered out of form) ends the decoder: it is killed before the exchange
// returns, and never used again.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "decoder/wire.h"

namespace messagesd {

class ZygoteProcess;

// CPU seconds (user and system, every thread) that the process `pid` and everything it started
// have used; 0 for one that is gone.
double processTreeCpuSeconds(pid_t pid);
// CPU seconds (user and system, every thread, those ended included) that the process `pid` has
// used, to the nanosecond, from the kernel's CPU clock; none for one that is gone. The id is
// looked up when asked: the caller makes sure it still names the process it means.
std::optional<double> processCpuSeconds(pid_t pid);

// What can be told of a decoder from outside, and reached in it without holding it: the pool's
// watch looks at every decoder, also those a read holds.
class DecoderHandle {
 public:
  // Why the watch ended a decoder.
  enum class Ended { no, cpuShare, threads, idleCpu };

  DecoderHandle(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  pid_t pid() const { return pid_; }
  // A descriptor that names this process and no other, also once it has ended.
  int pidfd() const { return pidfd_.get(); }
  // CPU seconds and threads now; none for a process that is gone.
  struct Usage {
    double cpuSeconds;
    int threads;
  };
  std::optional<Usage> usage() const;
  // CPU seconds now (user and system, every thread, those ended included); none once it is gone.
  std::optional<double> cpuSeconds() const;
  // Kills the process (it is reaped by its zygote), saying why.
  void kill(Ended why);
  Ended endedBy() const { return endedBy_.load(); }
  // Whether the process has ended.
  bool exited() const;
  // Waits until the process has ended, at most `deadline`.
  void awaitExit(wire::Deadline deadline) const;
  // Waits until the process has ended and its zygote has reaped it (and so reports its end), at
  // most `deadline`.
  void awaitReaped(wire::Deadline deadline) const;

 private:
  const pid_t pid_;
  const UniqueFd pidfd_;
  std::atomic<Ended> endedBy_{Ended::no};
};

class DecoderProcess {
 public:
  // The most bytes of one answer: the pictures of one read and its text, with room to spare.
  static constexpr size_t kMaxAnswerBytes = 12u << 20;

  // Why an exchange gave no answer.
  enum class Failure {
    none,
    refused,    // the descriptor may not go to a decoder; nothing was sent
    notSent,    // the decoder was gone or out of step before the request went
    deadline,   // no answer in time: the decoder's CPU since it was marked tells whose fault
    broken,     // the decoder ended (crashed, broke a limit, was ended by the watch) or broke the wire
    abandoned,  // the client whose request it was has gone
  };

  // A decoder a zygote is forking, reached through `socket`, and known to the zygote by `serial`.
  DecoderProcess(UniqueFd socket, uint64_t serial) : serial_(serial), socket_(std::move(socket)) {}
  ~DecoderProcess();
  DecoderProcess(const DecoderProcess&) = delete;
  DecoderProcess& operator=(const DecoderProcess&) = delete;

  // Waits for the ready frame of a decoder just forked, which tells who it is; false (and the
  // decoder ended) when it does not come by `deadline`.
  bool awaitReady(wire::Deadline deadline);
  // Sends one request and reads its answer; none when the decoder failed, which ends it (see
  // failure()): one past its time is killed and left to its zygote to reap. A decoder that spoke
  // before it was asked (an answer queued ahead) is out of step: it is ended and the request is
  // not sent. `fd`, when given, must be a regular file open for reading only: anything else (a
  // folder, a socket, a device, a descriptor open for writing) is refused, the request is not
  // sent and the decoder stays as it was. While it waits, it watches
  // the client's connection (watchClient): once the client has gone, the decoder is ended. An
  // answer larger than `maxAnswerBytes` is refused as its head comes, nothing of it read: the
  // decoder is broken.
  std::optional<wire::Frame> exchange(std::string_view json, std::string_view blob, int fd,
                                      wire::Deadline deadline, size_t maxAnswerBytes = kMaxAnswerBytes);
  // Reads one more answer to the last request (requests answered in several frames).
  std::optional<wire::Frame> next(wire::Deadline deadline, size_t maxAnswerBytes = kMaxAnswerBytes);
  // Why the last exchange (or next) gave no answer.
  Failure failure() const { return failure_; }
  // Whether the last exchange's request went out (a decoder found gone or out of step before it
  // did is nothing of the request's doing).
  bool sent() const { return failure_ != Failure::refused && failure_ != Failure::notSent; }
  // Whether the last exchange's descriptor was refused.
  bool refused() const { return failure_ == Failure::refused; }
  // Whether the last exchange broke because the decoder broke the wire while it lived (an answer
  // out of bounds, a descriptor sent back, its socket closed while it lived on), for which it was
  // ended; not when it had ended by itself first, which its zygote's report tells of.
  bool brokeTheWire() const { return failure_ == Failure::broken && endedAlive_; }

  // The connection of the client the next exchanges are for (-1 for none).
  void watchClient(int connection) { client_ = connection; }
  // Marks the decoder's CPU now, and gives it; cpuSinceMark() is what it has used since, up to its
  // end.
  double markCpu();
  double cpuSinceMark() const;
  double cpuAtMark() const { return cpuMark_; }

  // The numbers of the next request's `answers` answers, the first of them returned: each answer
  // must carry its own, in order.
  uint64_t number(int answers = 1) {
    const uint64_t first = nextNumber_;
    nextNumber_ += static_cast<uint64_t>(answers);
    return first;
  }

  bool alive() const { return alive_; }
  // The number its zygote knows it by, in the report of its end (ZygoteProcess::takeEnds).
  uint64_t serial() const { return serial_; }
  // The zygote it was forked from, kept while the decoder lives: it reaps the decoder and tells
  // how it ended.
  void bornOf(std::shared_ptr<ZygoteProcess> zygote) { zygote_ = std::move(zygote); }
  const std::shared_ptr<ZygoteProcess>& zygote() const { return zygote_; }
  // The socket to the decoder, for watching it while it is idle.
  int socket() const { return socket_.get(); }
  // The decoder's process id (0 before it is ready), also once it has ended.
  pid_t pid() const { return handle_ ? handle_->pid() : 0; }
  // What the watch reaches of it; none before it is ready.
  const std::shared_ptr<DecoderHandle>& handle() const { return handle_; }
  // Whether the decoder has ended on its own; for one that was idle.
  bool exited();
  // CPU seconds the decoder has used so far.
  double cpuSeconds() const;
  // Leases served: a lease is one request, however many exchanges it takes.
  int served() const { return served_; }
  void countServed() { ++served_; }
  // Ends the decoder at once (SIGKILL) and waits until it is gone: reaped by its zygote.
  void end();

 private:
  std::optional<wire::Frame> receive(wire::Deadline deadline, size_t maxAnswerBytes);
  void endAfter(Failure why);
  // What end() does but the wait: the decoder is killed (SIGKILL) and left to its zygote to reap.
  // For one that ran past its time, which may wait seconds on a busy machine for the CPU it dies
  // on, longer than its waiting reader should.
  void kill();
  // Ends a decoder whose socket closed: one ending by itself has a moment to do so first.
  void endClosed();

  pid_t owner_ = ::getpid();  // a forked copy of the server never ends the original's decoders
  const uint64_t serial_;
  // Released after the decoder has ended (members go after the destructor's end()).
  std::shared_ptr<ZygoteProcess> zygote_;
  bool alive_ = true;
  UniqueFd socket_;
  std::shared_ptr<DecoderHandle> handle_;
  int served_ = 0;
  uint64_t nextNumber_ = 1;
  Failure failure_ = Failure::none;
  int client_ = -1;
  bool endedAlive_ = false;  // the last failure ended it while it lived
  double cpuMark_ = 0;
  std::optional<double> cpuAtEnd_;
};

}  // namespace messagesd
