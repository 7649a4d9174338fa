// DecoderPool: the decoder processes, each serving one sender's content in many requests so that
// its start is paid once. Work comes in three lanes, each with decoders of its own, so that one
// kind never waits behind another: media (pictures, PDFs, documents, durations, video frames),
// speech (never more than one decoder at work) and link previews.
//
// A decoder serves one sender: once it has been handed anything of one sender, it is never handed
// another's, so what a decoder taken over by a crafted file can forge is only its own sender's
// content. Decoders are forked from a zygote of their program (zygote_process.h), which has
// loaded its libraries once: a new sender's decoder costs a fork, not a program's start, and once
// a lane has been used it keeps a spare (a decoder started ahead and handed nothing yet), so a new
// sender's first read does not wait even for that. Idle decoders are kept for their senders for
// kKeptFor after their last request (the least recently used ended first when memory is short
// and, for link previews, past kMaxIdleLinkDecoders).
//
// A lease is taken in turn (lane_turns.h says whose turn it is): a decoder counts for its sender
// from the moment it is asked for until it is given back, waiting is not decoding, and the wait is
// bounded (kMaxWait). A lane runs its base number of decoders at once and, past it, up to its
// ceiling (twice the base for media) so that slow work never holds the door. A waiting read whose
// client has closed its connection leaves the queue at once.
//
// Memory: every decoder the pool runs, of every lane, at work, starting or idle, counts its whole
// memory limit, and together they stay within the pool's bound at every moment; idle ones are
// ended to make room, and a lane is held below its ceiling only by decoders that exist.
//
// A watch on a thread of its own, which nothing else blocks, looks at every decoder handed
// anything from outside, whatever the decoder does with its own signals: one that runs more
// threads than its limit allows, one that spends more CPU on a request than the request's share,
// and an idle one that uses CPU, are ended, each judged on what was read of it in the state it
// is still in. A decoder that ends while idle, or speaks while nobody asked, is reaped at once and
// never counts against its lane. Spares and zygotes have been handed nothing and are not looked
// at; once no decoder is left to look at, the watch sleeps until something happens. A lease gives
// back a decoder that is still well and ends one that failed, has served its share of requests,
// or has too little of its lifetime CPU left for the next request's share. Zygotes, spares and
// ends are the work of a second thread, which lives as long as the pool: zygotes are killed by
// the kernel when that thread ends, and by the pool when the pool ends; their decoders die with
// them. Shared by all threads; the pool outlives its leases.
#pragma once

#include <sys/types.h>

#include <atomic>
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
#include "decoder/lane_turns.h"
#include "decoder/sandbox.h"
#include "decoder/zygote_process.h"

namespace messagesd {

class DecoderPool {
 public:
  enum class Lane { media, speech, links };
  static constexpr int kLanes = 3;

  // The longest a request waits for a decoder of its lane.
  static constexpr std::chrono::seconds kMaxWait{120};
  // Decoders at work in the speech and link lanes: speech never more than one; previews four (a
  // page's senders read at once, each by its own decoder), and one more while all are held by slow
  // pages.
  static constexpr int kSpeechDecoders = 1;
  static constexpr int kLinkDecoders = 4;
  static constexpr int kLinkCeiling = 5;
  // Idle link-preview decoders kept for their senders: a page of previews from many senders finds
  // theirs waiting.
  static constexpr int kMaxIdleLinkDecoders = 32;
  // How long an idle decoder is kept for its sender after its last request: a chat read again
  // within minutes finds its senders' decoders; an idle server keeps none for ever.
  static constexpr std::chrono::minutes kKeptFor{2};
  // How often the watch looks at every decoder, and the CPU seconds an idle one may use in all
  // (a library's threads winding down after an answer) before it is ended.
  static constexpr std::chrono::milliseconds kWatchEvery{100};
  static constexpr double kIdleCpuSeconds = 0.5;
  // CPU seconds a decoder at work may spend past its request's share before the watch ends it:
  // the kernel's own limit (SIGXCPU) comes first for a decoder that does not ignore it.
  static constexpr double kShareAllowance = 1.5;

  struct Options {
    std::string program;
    // The program of link-preview decoders; `program` when empty.
    std::string linkProgram = {};
    // Media decoders at work at once, normally.
    int size = defaultSize();
    // The memory bound of all decoders, in media decoders' limits; 0 for the default
    // (boundFor(size)).
    int ceiling = 0;
    // Requests a decoder serves before it is replaced: what a library leaked or fragmented
    // goes with it.
    int requestsPerDecoder = 64;
    // How decoders are started; found out on first use when not given.
    std::optional<Confinement> confinement = std::nullopt;
    std::chrono::milliseconds maxWait = kMaxWait;
    // The CPU seconds a decoder may use over its life (its kernel limit).
    int64_t lifetimeCpuSeconds = static_cast<int64_t>(kDecoderLimits.lifetimeCpuSeconds);
    // Spares each of the media and link lanes keeps once used, where the memory bound has room.
    int spares = 1;
    // How long an idle decoder is kept for its sender.
    std::chrono::milliseconds keptFor = kKeptFor;
    // Runs on the thread that starts a decoder, with the zygote it found, before the fork: where
    // tests land what may happen between the two.
    std::function<void(ZygoteProcess&)> beforeFork = {};
  };

  // What a lease is for.
  struct Ticket {
    Lane lane = Lane::media;
    // Whose content it is: a decoder serves one sender only, and leases are shared fairly
    // between senders.
    std::string sender = {};
    // What an ordinary piece of this work takes: one held longer counts as slow.
    std::chrono::milliseconds ordinary{2000};
    // The CPU seconds the request may spend: a decoder with less left of its lifetime is replaced,
    // and one that spends more is ended.
    std::chrono::seconds cpu{0};
    // The connection of the client that asks (-1 for none): once its peer has closed it, the
    // wait and the request's exchanges end.
    int client = -1;
  };

  // A few, from the CPUs this process may run on: decoding must never take them all.
  static int defaultSize();
  // The memory bound of `size` media decoders at work normally, in bytes: room for twice `size`
  // media decoders beside the speech decoder and the link decoders at work, within half the
  // memory.
  static uint64_t boundFor(int size);

  explicit DecoderPool(Options options);
  ~DecoderPool();
  DecoderPool(const DecoderPool&) = delete;
  DecoderPool& operator=(const DecoderPool&) = delete;

  class Lease {
   public:
    Lease(DecoderPool* pool, std::unique_ptr<DecoderProcess> decoder, Lane lane, std::string sender,
          LaneTurns::Holding holding)
        : pool_(pool), decoder_(std::move(decoder)), lane_(lane), sender_(std::move(sender)), holding_(holding) {}
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    DecoderProcess& operator*() const { return *decoder_; }
    DecoderProcess* operator->() const { return decoder_.get(); }

   private:
    friend class DecoderPool;
    DecoderPool* pool_;
    std::unique_ptr<DecoderProcess> decoder_;
    Lane lane_;
    std::string sender_;
    LaneTurns::Holding holding_;
  };

  // A ready decoder of the ticket's lane that serves the ticket's sender (one kept for it, or a
  // new one), or none when a program is missing, none is free within the wait (the earlier of
  // `until` and the pool's bound), the client has gone, none can be started, or a new one is not
  // ready in time.
  std::optional<Lease> acquire(const Ticket& ticket, wire::Deadline until);
  // A media decoder for sender "".
  std::optional<Lease> acquire(wire::Deadline until) { return acquire(Ticket{}, until); }

  // How the leased decoder, found ended, came to its end, as its zygote tells it. Waits a moment
  // for the zygote's word.
  enum class Ending {
    onItsOwn,     // of what it read: it crashed, broke a limit or aborted
    notOnItsOwn,  // taken along by its zygote's end, ended by a signal it did not bring on itself
                  // (the kernel's out-of-memory killer, another process), refused a thread for
                  // room others took (kThreadRefusedStatus), or ended as a lent thread did
                  // (kLentThreadEndedStatus)
    untold,       // its zygote lives and has not said: on a busy machine a decoder may take long
                  // to end, or its zygote to reap it
  };
  Ending endingOf(const Lease& lease);
  // What the leased decoder's zygote said of its end, waiting until `until` for the word; none
  // when it has not said (or has gone).
  std::optional<ZygoteProcess::DecoderEnd> endOf(const Lease& lease, wire::Deadline until);
  // Whether a decoder that ended as `end` says ended of what it read: by a fault of its own (a
  // crash, an abort, its CPU share spent, an exit of its own, a thread refused it for its own
  // threads or its memory), not by a signal only another process sends, nor for a thread refused
  // it for room others took, nor for a lent thread's end.
  static bool endedOfItsRead(const ZygoteProcess::DecoderEnd& end);
  // After a decoder broke on a file (a crash, a limit, an answer out of form): its zygote forks no
  // more, so that what the crash taught of the layout and the canary that zygote's children share
  // is void for every later decoder. Its spares and what it forked for the same sender are ended;
  // its other decoders serve their senders until they end, and the zygote with the last of them.
  // A fresh zygote and its spare are started ahead, off any read.
  void retire(const Lease& lease);

  // How decoders are confined and whether their programs can be started: "ok", "missing: <why>"
  // or "unstartable: <why>" (the first program's that is not "ok"). Found out on the first call
  // (or the first lease).
  struct State {
    std::string confinement;
    std::string why;  // why namespaces are not used, when they are not
    std::string program;
  };
  State state();
  // Where the pool says which confinement it uses and what is wrong with a program, once each,
  // and where reads say why they failed (log).
  void setLog(std::function<void(const std::string&)> log);
  void log(const std::string& line);

  // What the decoders that have ended spent, as their zygotes told: CPU seconds in all, and the
  // largest peak resident size.
  struct Spent {
    double cpuSeconds = 0;
    uint64_t peakBytes = 0;
  };
  Spent spent() const;
  // Ends every decoder and zygote now, as the pool's end does, and says what all its decoders
  // spent. Nothing is started after.
  Spent finish();

  // The process ids of the decoders that run now, idle or leased (spares left out).
  std::vector<pid_t> running() const;
  // How many decoders are leased now: at work on a request, or about to be.
  size_t busy() const;
  // How many decoders the pool has put to work for a sender so far, spares among them.
  uint64_t started() const;
  // How many spares are ready now.
  size_t spares() const;
  // The zygotes' process ids (0 for one not running).
  std::vector<pid_t> zygotes() const;
  // The most media decoders at work at once (twice the base, where the memory bound has room for
  // them beside the other lanes' decoders that exist); and the memory bound of all decoders, in
  // bytes.
  int mediaCeiling() const { return mediaCeiling_; }
  uint64_t memoryBound() const { return memoryBound_; }
  // The memory limits of the decoders that run now, at work, starting or idle, in bytes.
  uint64_t limitsInUse() const;
  const Options& options() const { return options_; }

 private:
  struct Idle {
    std::unique_ptr<DecoderProcess> decoder;
    std::string sender;
    uint64_t used;       // when it was last given back, in the pool's order of events
    double cpuAtIdle;    // its CPU seconds when it was given back
    bool spare = false;  // handed nothing yet: it may serve any sender
    std::chrono::steady_clock::time_point since = {};
  };
  struct Held {
    std::shared_ptr<DecoderHandle> handle;
    uint64_t used;  // when it was leased, in the pool's order of events
    double cpuAtLease;
    double share;
    const ZygoteProcess* zygote = nullptr;
    uint64_t serial = 0;
    std::optional<ZygoteProcess::DecoderEnd> end;  // what its zygote said of its end
  };
  struct Waiting {
    int client;
    bool gone = false;  // its client closed the connection
  };
  struct LaneState {
    explicit LaneState(int base, int ceiling) : turns(base, ceiling) {}
    LaneTurns turns;
    std::vector<Idle> idle;
    std::map<pid_t, Held> held;  // by decoder
    int starting = 0;
    int sparesStarting = 0;
    std::map<LaneTurns::Waiter, Waiting> waiting;
  };
  enum class Program { decoders, links };

  void prepare();
  void noteProgram(Program which, const std::string& state);
  LaneState& lane(Lane l) { return lanes_[static_cast<int>(l)]; }
  static Program programOf(Lane l) { return l == Lane::links ? Program::links : Program::decoders; }
  const std::string& path(Program p) const;
  uint64_t memoryOf(Lane l) const;
  uint64_t memoryInUse() const;
  // Whether the memory bound has room for another decoder of `which`, once idle ones are ended.
  bool roomFor(Lane which) const;
  // Takes the idle decoder kept for `sender`, else a spare, if any.
  std::unique_ptr<DecoderProcess> takeIdle(LaneState& l, const std::string& sender);
  // Has the worker start a spare for the lane, when it keeps fewer than it may and the memory
  // bound has room.
  void askSpare(Lane lane);
  void startSpare(Lane lane);
  // Moves idle decoders, least recently used first, into `out` until `needed` more bytes fit.
  void makeRoom(uint64_t needed, std::vector<std::unique_ptr<DecoderProcess>>& out);
  void giveBack(std::unique_ptr<DecoderProcess> decoder, Lane lane, const std::string& sender,
                LaneTurns::Holding holding);
  // A new decoder of the lane's program, ready; `onWorker` when called by the worker.
  std::unique_ptr<DecoderProcess> startDecoder(Lane lane, wire::Deadline deadline, bool onWorker = false);
  std::shared_ptr<ZygoteProcess> zygote(Program which, wire::Deadline deadline, bool onWorker);
  std::unique_ptr<ZygoteProcess> spawnOnWorker(Program which, int& error);
  // Reads what a zygote said of its decoders' ends.
  void readEnds(ZygoteProcess& zygote);
  // Ends a zygote in order and counts its last words. Not under lock_.
  void finishZygote(ZygoteProcess& zygote);
  // Counts what ended decoders spent, and marks the held ones whose end was told. Under lock_.
  void noteEnds(const ZygoteProcess& zygote, const std::vector<ZygoteProcess::DecoderEnd>& ends);
  // Has the worker run `task`; false once the pool is ending.
  bool post(std::function<void()> task);
  // Has the worker end these decoders (ending one waits until it is gone).
  void endLater(std::vector<std::unique_ptr<DecoderProcess>> decoders);
  void wake();
  void work();
  void watchLoop();
  void reapIdle(const std::vector<pid_t>& spoke);
  void abandon(const std::vector<int>& connections);
  // Looks at every decoder handed anything; whether any is left to look at.
  bool watch();

  const Options options_;
  const pid_t owner_;
  const uint64_t memoryBound_;
  const int mediaCeiling_;

  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::vector<LaneState> lanes_;
  uint64_t events_ = 0;
  uint64_t started_ = 0;
  std::optional<Confinement> confinement_;  // set once, by prepare
  std::string programState_[2];
  std::function<void(const std::string&)> log_;
  std::once_flag prepared_;

  // The zygotes, started on the worker when first needed and again when one has gone or was
  // retired. Every zygote with decoders still alive is watched for their ends (under lock_).
  mutable std::mutex zygoteLocks_[2];
  std::shared_ptr<ZygoteProcess> zygotes_[2];
  std::vector<std::shared_ptr<ZygoteProcess>> watchedZygotes_;
  Spent spent_;  // under lock_

  // The worker: starts zygotes and spares, and ends decoders.
  std::mutex workLock_;
  std::condition_variable workChanged_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::atomic<bool> closing_{false};  // the pool is ending: no spare is started any more
  std::thread worker_;

  // The watch: the decoders and the waiting clients.
  UniqueFd wake_;  // an eventfd that wakes it
  std::atomic<bool> watchEnds_{false};
  std::thread watcher_;
};

}  // namespace messagesd
