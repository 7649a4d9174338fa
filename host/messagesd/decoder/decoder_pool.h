// DecoderPool: a few decoder processes, each serving many requests so that its start is paid
// once. A request leases a decoder, waiting for a free one within its own deadline; at most
// `size` run at once. A lease gives back a decoder that is still well and ends one that failed
// or has served its share. Decoders are started by a thread of the pool's own, which lives as
// long as the pool: a decoder is killed by the kernel when that thread ends, and by the pool
// when the pool ends. Shared by all threads; the pool outlives its leases.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "decoder/decoder_process.h"

namespace messagesd {

class DecoderPool {
 public:
  struct Options {
    std::string program;
    int size = defaultSize();
    // Requests a decoder serves before it is replaced: what a library leaked or fragmented
    // goes with it.
    int requestsPerDecoder = 64;
  };

  // A few, from the CPUs this process may run on: decoding must never take them all.
  static int defaultSize();

  explicit DecoderPool(Options options);
  ~DecoderPool();
  DecoderPool(const DecoderPool&) = delete;
  DecoderPool& operator=(const DecoderPool&) = delete;

  class Lease {
   public:
    Lease(DecoderPool* pool, std::unique_ptr<DecoderProcess> decoder) : pool_(pool), decoder_(std::move(decoder)) {}
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    DecoderProcess& operator*() const { return *decoder_; }
    DecoderProcess* operator->() const { return decoder_.get(); }

   private:
    DecoderPool* pool_;
    std::unique_ptr<DecoderProcess> decoder_;
  };

  // A ready decoder, or none when none is free, none can be started, or a new one is not ready
  // by `deadline`.
  std::optional<Lease> acquire(wire::Deadline deadline);

  // The process ids of the decoders that run now, idle or leased.
  std::vector<pid_t> running() const;
  // How many decoders are leased now: at work on a request, or about to be.
  size_t busy() const;
  const Options& options() const { return options_; }

 private:
  void giveBack(std::unique_ptr<DecoderProcess> decoder);
  std::unique_ptr<DecoderProcess> spawnOnOwnThread();
  void spawnLoop();

  const Options options_;
  const pid_t owner_;
  mutable std::mutex lock_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<DecoderProcess>> idle_;
  std::set<pid_t> running_;
  int starting_ = 0;  // counted against the size while their spawn is under way

  std::mutex spawnLock_;
  std::condition_variable spawnWanted_;
  std::deque<std::function<void()>> spawns_;
  bool stopping_ = false;
  std::thread spawner_;
};

}  // namespace messagesd
