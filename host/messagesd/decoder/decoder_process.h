// DecoderProcess: one running decoder, seen from the server. It is started by exec with one end
// of a socket pair as descriptor 3 and nothing else of the server's, and counts as started once
// it has sent its ready frame. An exchange that fails in any way (the decoder crashed, was
// killed by a limit, answered nothing by the deadline, or answered out of form) ends the
// decoder: it is killed and reaped before the exchange returns, and never used again.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "decoder/confinement.h"
#include "decoder/wire.h"

namespace messagesd {

// CPU seconds (user and system, every thread) that the process `pid` and everything it started
// have used; 0 for one that is gone. Under namespaces a decoder is the grandchild of the sandbox
// the pool started, and is counted with it.
double processTreeCpuSeconds(pid_t pid);

class DecoderProcess {
 public:
  // The most bytes of one answer: the pictures of one read and its text, with room to spare.
  static constexpr size_t kMaxAnswerBytes = 12u << 20;

  // Starts `program` in `confinement`; none when it cannot be started. Must be called on a thread
  // that lives as long as the decoder: the decoder is killed when that thread ends.
  static std::unique_ptr<DecoderProcess> spawn(const std::string& program, const Confinement& confinement);
  DecoderProcess(pid_t pid, UniqueFd socket) : pid_(pid), socket_(std::move(socket)) {}
  ~DecoderProcess();
  DecoderProcess(const DecoderProcess&) = delete;
  DecoderProcess& operator=(const DecoderProcess&) = delete;

  // Waits for the ready frame of a decoder just spawned; false (and the decoder ended) when it
  // does not come by `deadline`.
  bool awaitReady(wire::Deadline deadline);
  // How a decoder that ended on its own before it was ready ended ("exited with status 3").
  const std::optional<std::string>& endedBeforeReady() const { return endedBeforeReady_; }
  // Sends one request and reads its answer; none when the decoder failed, which ends it. A
  // decoder that spoke before it was asked (an answer queued ahead) is out of step: it is ended
  // and the request is not sent.
  std::optional<wire::Frame> exchange(std::string_view json, std::string_view blob, int fd,
                                      wire::Deadline deadline);
  // Whether the last exchange's request went out (a decoder found gone or out of step before it
  // did is nothing of the request's doing).
  bool sent() const { return sent_; }
  // Reads one more answer to the last request (requests answered in several frames).
  std::optional<wire::Frame> next(wire::Deadline deadline);

  // The numbers of the next request's `answers` answers, the first of them returned: each answer
  // must carry its own, in order.
  uint64_t number(int answers = 1) {
    const uint64_t first = nextNumber_;
    nextNumber_ += static_cast<uint64_t>(answers);
    return first;
  }

  bool alive() const { return alive_; }
  // The socket to the decoder, for watching it while it is idle.
  int socket() const { return socket_.get(); }
  // The decoder's process id, also once it has ended.
  pid_t pid() const { return pid_; }
  // Whether the decoder has ended on its own (it is then reaped); for one that was idle.
  bool exited();
  // CPU seconds the decoder has used so far (under namespaces, with the sandbox around it).
  double cpuSeconds() const;
  // Leases served: a lease is one request, however many exchanges it takes.
  int served() const { return served_; }
  void countServed() { ++served_; }
  // Ends the decoder at once (SIGKILL) and reaps it.
  void end();

 private:
  pid_t pid_;
  pid_t owner_ = ::getpid();  // a forked copy of the server never ends the original's decoders
  bool alive_ = true;
  UniqueFd socket_;
  int served_ = 0;
  uint64_t nextNumber_ = 1;
  bool sent_ = false;
  std::optional<std::string> endedBeforeReady_;
};

}  // namespace messagesd
