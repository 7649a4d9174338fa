// DecoderPool: a few decoder processes, each serving many requests so that its start is paid
// once. Work comes in three lanes, each with decoders of its own, so that one kind never waits
// behind another: media (pictures, PDFs, documents, durations, video frames), speech (never more
// than one decoder) and link previews.
//
// A lease is taken in turn: waiting is not decoding, and the wait is bounded (kMaxWait). Within a
// lane the next decoder goes to the client that holds the fewest of the lane's decoders, the one
// waiting longest among equals, and no client holds every one: one client's many reads cannot
// hold back another's one. A lane runs its base number of decoders; when every one of them is
// held by work that has run longer than an ordinary piece of its kind takes, it may start more,
// up to its ceiling, so slow work never holds the door.
//
// A decoder that ends while idle, or speaks while nobody asked, is reaped at once and never
// counts against its lane. A lease gives back a decoder that is still well and ends one that
// failed, has served its share of requests, or has too little of its lifetime CPU left for the
// next request's share. Decoders are started by a thread of the pool's own, which lives as long
// as the pool: a decoder is killed by the kernel when that thread ends, and by the pool when the
// pool ends. Shared by all threads; the pool outlives its leases.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/safe_file.h"
#include "decoder/confinement.h"
#include "decoder/decoder_process.h"
#include "decoder/sandbox.h"

namespace messagesd {

class DecoderPool {
 public:
  enum class Lane { media, speech, links };
  static constexpr int kLanes = 3;

  // The longest a request waits for a decoder of its lane.
  static constexpr std::chrono::seconds kMaxWait{120};
  // Decoders of the speech and link lanes: speech never takes more than one; previews have one,
  // and a second while the first is held by a slow page.
  static constexpr int kSpeechDecoders = 1;
  static constexpr int kLinkDecoders = 1;
  static constexpr int kLinkCeiling = 2;

  struct Options {
    std::string program;
    // Media decoders that may always run.
    int size = defaultSize();
    // Media decoders at most, those started while the others are held by slow work included;
    // 0 for the default (ceilingFor(size)).
    int ceiling = 0;
    // Requests a decoder serves before it is replaced: what a library leaked or fragmented
    // goes with it.
    int requestsPerDecoder = 64;
    // How decoders are started; found out on first use when not given.
    std::optional<Confinement> confinement = std::nullopt;
    std::chrono::milliseconds maxWait = kMaxWait;
    // The CPU seconds a decoder may use over its life (its kernel limit).
    int64_t lifetimeCpuSeconds = static_cast<int64_t>(kDecoderLimits.lifetimeCpuSeconds);
  };

  // What a lease is for.
  struct Ticket {
    Lane lane = Lane::media;
    // Who waits: leases are shared fairly between clients.
    uint64_t client = 0;
    // What an ordinary piece of this work takes: one held longer counts as slow.
    std::chrono::milliseconds ordinary{2000};
    // The CPU seconds the request may spend: a decoder with less left of its lifetime is replaced.
    std::chrono::seconds cpu{0};
  };

  // A few, from the CPUs this process may run on: decoding must never take them all.
  static int defaultSize();
  // Twice `size`, within the memory: each decoder may take its whole memory limit.
  static int ceilingFor(int size);

  explicit DecoderPool(Options options);
  ~DecoderPool();
  DecoderPool(const DecoderPool&) = delete;
  DecoderPool& operator=(const DecoderPool&) = delete;

  class Lease {
   public:
    Lease(DecoderPool* pool, std::unique_ptr<DecoderProcess> decoder, Lane lane, uint64_t client)
        : pool_(pool), decoder_(std::move(decoder)), lane_(lane), client_(client) {}
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    DecoderProcess& operator*() const { return *decoder_; }
    DecoderProcess* operator->() const { return decoder_.get(); }

   private:
    DecoderPool* pool_;
    std::unique_ptr<DecoderProcess> decoder_;
    Lane lane_;
    uint64_t client_;
  };

  // A ready decoder of the ticket's lane, or none when the program is missing, none is free
  // within the wait (the earlier of `until` and the pool's bound), none can be started, or a new
  // one is not ready in time.
  std::optional<Lease> acquire(const Ticket& ticket, wire::Deadline until);
  // A media decoder for client 0.
  std::optional<Lease> acquire(wire::Deadline until) { return acquire(Ticket{}, until); }

  // How decoders are confined and whether their program can be started: "ok", "missing: <why>"
  // or "unstartable: <why>". Found out on the first call (or the first lease).
  struct State {
    std::string confinement;
    std::string why;  // why namespaces are not used, when they are not
    std::string program;
  };
  State state();
  // Where the pool says which confinement it uses and what is wrong with its program, once each.
  void setLog(std::function<void(const std::string&)> log);

  // The process ids of the decoders that run now, idle or leased (under namespaces, the sandbox
  // that holds each decoder).
  std::vector<pid_t> running() const;
  // How many decoders are leased now: at work on a request, or about to be.
  size_t busy() const;
  // How many decoders the pool has started so far.
  uint64_t started() const;
  const Options& options() const { return options_; }

 private:
  struct Held {
    Lane lane;
    uint64_t client;
    std::chrono::steady_clock::time_point slowFrom;
  };
  struct Waiter {
    Ticket ticket;
    uint64_t order;
  };
  struct LaneState {
    std::vector<std::unique_ptr<DecoderProcess>> idle;
    std::map<pid_t, Held> held;  // by decoder
    int starting = 0;
    std::deque<Waiter*> waiting;
  };

  void prepare();
  void say(const std::string& line);
  void noteProgram(const std::string& state);
  LaneState& lane(Lane l) { return lanes_[static_cast<int>(l)]; }
  int base(Lane l) const;
  int ceiling(Lane l) const;
  int running(const LaneState& l) const;
  // Whether `w` is the waiter the lane serves next, and may take another decoder now.
  bool servesNext(Lane which, const Waiter& w) const;
  bool mayStart(Lane which, std::chrono::steady_clock::time_point now) const;
  std::chrono::steady_clock::time_point nextSlow(const LaneState& l) const;
  int heldBy(const LaneState& l, uint64_t client) const;
  void giveBack(std::unique_ptr<DecoderProcess> decoder, Lane lane);
  std::unique_ptr<DecoderProcess> spawnOnOwnThread(int& error);
  void wake();
  void loop();
  void reapIdle(const std::vector<pid_t>& spoke);

  const Options options_;
  const pid_t owner_;
  const int ceiling_;

  mutable std::mutex lock_;
  std::condition_variable changed_;
  LaneState lanes_[kLanes];
  uint64_t arrivals_ = 0;
  uint64_t started_ = 0;
  std::optional<Confinement> confinement_;  // set once, by prepare
  std::string programState_;
  std::function<void(const std::string&)> log_;
  std::once_flag prepared_;

  // The pool's thread: starts decoders and watches the idle ones.
  std::mutex loopLock_;
  std::deque<std::function<void()>> spawns_;
  bool stopping_ = false;
  UniqueFd wake_;  // an eventfd that wakes the thread
  std::thread thread_;
};

}  // namespace messagesd
