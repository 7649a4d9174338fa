// ZygoteProcess: a running zygote of a decoder program, seen from the server (decoder_run.h says
// what it does). It is started by exec, in the confinement the server found, with one end of a
// socket pair as descriptor 3 and nothing else of the server's; it counts as started once it has
// sent its ready frame. Starting a decoder from it costs a fork, not the loading of the program's
// libraries again. Forks may be asked from any thread; each decoder gets a number of its own
// (DecoderProcess::serial), by which the zygote reports its end once it has reaped it: its CPU,
// its peak memory and how it ended, believed only in their exact form. It is the server's child:
// ending it (the zygote object going) kills and reaps it, and its decoders die with it.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "decoder/confinement.h"
#include "decoder/decoder_process.h"
#include "decoder/wire.h"

namespace messagesd {

class ZygoteProcess {
 public:
  // Starts `program` in `confinement`; none (with errno) when it cannot be started. Must be called
  // on a thread that lives as long as the zygote: the zygote is killed when that thread ends.
  static std::unique_ptr<ZygoteProcess> spawn(const std::string& program, const Confinement& confinement);
  ZygoteProcess(pid_t pid, UniqueFd socket) : pid_(pid), socket_(std::move(socket)) {}
  ~ZygoteProcess();
  ZygoteProcess(const ZygoteProcess&) = delete;
  ZygoteProcess& operator=(const ZygoteProcess&) = delete;

  // Waits for the ready frame of a zygote just spawned; false (and the zygote ended) when it does
  // not come by `deadline`.
  bool awaitReady(wire::Deadline deadline);
  // How a zygote that ended on its own before it was ready ended ("exited with status 3").
  const std::optional<std::string>& endedBeforeReady() const { return endedBeforeReady_; }

  // A decoder being forked, to be awaited (DecoderProcess::awaitReady); none when the zygote is
  // gone, which ends it. A spare is warmed for its first request before it is ready.
  std::unique_ptr<DecoderProcess> fork(bool spare = false);

  // How a decoder of this zygote ended, as the zygote reaped it.
  struct DecoderEnd {
    uint64_t serial;     // the decoder's (DecoderProcess::serial)
    double cpuSeconds;   // user and system, every thread
    uint64_t peakBytes;  // its peak resident size
    int signal;          // the signal that ended it; 0 when it exited
    int status;          // its exit status; 0 when a signal ended it
  };
  // Every report of a decoder's end the zygote has sent so far, without waiting. A report out of
  // form, or for a number this zygote never gave, is dropped; a zygote that breaks the wire is
  // ended.
  std::vector<DecoderEnd> takeEnds();
  // Ends the zygote in order: it ends its decoders, reaps them and reports each, and exits. Every
  // report not taken before is returned. One that does not end within a moment is killed.
  std::vector<DecoderEnd> finish();
  // The socket its reports come on, to be polled for them; -1 once the zygote is gone.
  int socket() const { return socket_.get(); }

  bool alive();
  pid_t pid() const { return pid_; }
  // A retired zygote forks no more: its decoders serve on until they end, but for those of the
  // senders it was retired for. True for the call that retired it.
  bool retire(const std::string& sender);
  bool retired() const;
  bool retiredFor(const std::string& sender) const;

 private:
  // Ends the zygote: `orderly`, it is asked to end its decoders and reap them first.
  void end(bool orderly = true);

  const pid_t pid_;
  const pid_t owner_ = ::getpid();  // a forked copy of the server never ends the original's zygote
  std::mutex lock_;                 // orders go one at a time
  bool alive_ = true;
  mutable std::mutex retiredLock_;
  std::set<std::string> retiredFor_;  // under retiredLock_; retired once not empty
  UniqueFd socket_;
  uint64_t lastSerial_ = 0;  // the number the last decoder forked was given
  std::optional<std::string> endedBeforeReady_;
};

}  // namespace messagesd
