#include "decoder/decoder_pool.h"

#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>

#include "base/thread_name.h"

namespace messagesd {
namespace {

using Clock = std::chrono::steady_clock;

// What is wrong with `program` as a program to start; empty when nothing is.
std::string programProblem(const std::string& program) {
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0) return std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (::access(program.c_str(), X_OK) != 0) return std::strerror(errno);
  return {};
}

void toStderr(const std::string& line) {
  const std::string out = "zelk-messages: " + line + "\n";
  ssize_t ignored = ::write(STDERR_FILENO, out.data(), out.size());
  (void)ignored;
}

const DecoderLimits& limitsOf(DecoderPool::Lane lane) {
  return lane == DecoderPool::Lane::links ? kLinkDecoderLimits : kDecoderLimits;
}

// Whether the peer of `connection` has closed it, looked at now.
bool hungUp(int connection) {
  pollfd p{connection, 0, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace

int DecoderPool::defaultSize() {
  cpu_set_t set;
  CPU_ZERO(&set);
  const int cpus = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 2;
  return std::clamp(cpus / 2, 2, 4);
}

int DecoderPool::ceilingFor(int size) {
  const long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGESIZE);
  const uint64_t memory = pages > 0 && pageSize > 0 ? uint64_t(pages) * uint64_t(pageSize) : 0;
  // Half the memory for decoders at their limit, the other half for everything else.
  const int fits = static_cast<int>(memory / 2 / kDecoderLimits.memoryBytes);
  return std::max(size, std::min(2 * size, fits));
}

namespace {

uint64_t boundFor(const DecoderPool::Options& o) {
  const int ceiling = std::max(o.size, o.ceiling > 0 ? o.ceiling : DecoderPool::ceilingFor(o.size));
  return static_cast<uint64_t>(ceiling) * kDecoderLimits.memoryBytes;
}

// Media decoders at work at once at most: what the bound leaves beside the speech decoder and
// the link decoders at work (at least one).
int mediaCeilingWithin(uint64_t bound) {
  const uint64_t others = DecoderPool::kSpeechDecoders * kDecoderLimits.memoryBytes +
                          DecoderPool::kLinkCeiling * kLinkDecoderLimits.memoryBytes;
  return bound > others ? std::max(1, static_cast<int>((bound - others) / kDecoderLimits.memoryBytes)) : 1;
}

}  // namespace

DecoderPool::DecoderPool(Options options)
    : options_(std::move(options)),
      owner_(::getpid()),
      memoryBound_(boundFor(options_)),
      mediaCeiling_(mediaCeilingWithin(memoryBound_)),
      log_(toStderr),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  thread_ = std::thread([this] { loop(); });
}

DecoderPool::~DecoderPool() {
  if (owner_ != ::getpid()) {
    // A forked copy: the thread is not here to join; the decoders, the original's, are let be.
    thread_.detach();
    return;
  }
  // The decoders first, while their zygotes live to reap them, then the zygotes, then the thread
  // whose end would take the zygotes along.
  closing_ = true;
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (LaneState& l : lanes_) l.idle.clear();  // each ends its decoder
  }
  for (int i = 0; i < 2; ++i) {
    std::lock_guard<std::mutex> hold(zygoteLocks_[i]);
    zygotes_[i].reset();
  }
  {
    std::lock_guard<std::mutex> hold(loopLock_);
    stopping_ = true;
  }
  wake();
  thread_.join();
}

void DecoderPool::setLog(std::function<void(const std::string&)> log) {
  std::lock_guard<std::mutex> hold(lock_);
  log_ = std::move(log);
}

void DecoderPool::say(const std::string& line) {
  std::function<void(const std::string&)> log;
  {
    std::lock_guard<std::mutex> hold(lock_);
    log = log_;
  }
  try {
    if (log) log(line);
  } catch (...) {
  }
}

const std::string& DecoderPool::path(Program p) const {
  return p == Program::links && !options_.linkProgram.empty() ? options_.linkProgram : options_.program;
}

void DecoderPool::noteProgram(Program which, const std::string& state) {
  // One program for both: one state.
  if (path(Program::links) == path(Program::decoders)) which = Program::decoders;
  {
    std::lock_guard<std::mutex> hold(lock_);
    std::string& now = programState_[static_cast<int>(which)];
    if (now == state) return;
    now = state;
  }
  if (state != "ok") say("decoder program " + path(which) + " " + state);
}

void DecoderPool::prepare() {
  std::call_once(prepared_, [this] {
    Confinement c = options_.confinement ? *options_.confinement : Confinement::detect();
    const std::string line = c.logLine();
    {
      std::lock_guard<std::mutex> hold(lock_);
      confinement_ = std::move(c);
    }
    say(line);
    for (Program p : {Program::decoders, Program::links}) {
      const std::string problem = programProblem(path(p));
      noteProgram(p, problem.empty() ? "ok" : "missing: " + problem);
    }
  });
}

DecoderPool::State DecoderPool::state() {
  prepare();
  std::lock_guard<std::mutex> hold(lock_);
  std::string program = "ok";
  for (const std::string& s : programState_) {
    if (!s.empty() && s != "ok") {
      program = s;
      break;
    }
  }
  return {confinement_->name(), confinement_->why(), program};
}

uint64_t DecoderPool::memoryOf(Lane l) const { return limitsOf(l).memoryBytes; }

int DecoderPool::base(Lane l) const {
  switch (l) {
    case Lane::speech: return kSpeechDecoders;
    case Lane::links: return kLinkDecoders;
    case Lane::media: break;
  }
  return std::min(options_.size, mediaCeiling_);
}

int DecoderPool::ceiling(Lane l) const {
  switch (l) {
    case Lane::speech: return kSpeechDecoders;
    case Lane::links: return kLinkCeiling;
    case Lane::media: break;
  }
  return mediaCeiling_;
}

uint64_t DecoderPool::memoryInUse() const {
  uint64_t bytes = 0;
  for (int i = 0; i < kLanes; ++i) {
    const LaneState& l = lanes_[i];
    bytes += (l.idle.size() + l.held.size() + static_cast<size_t>(l.starting + l.sparesStarting)) *
             memoryOf(static_cast<Lane>(i));
  }
  return bytes;
}

bool DecoderPool::roomFor(Lane which) const {
  // Idle decoders count as room: they are ended to make it.
  uint64_t idleBytes = 0;
  for (int i = 0; i < kLanes; ++i) idleBytes += lanes_[i].idle.size() * memoryOf(static_cast<Lane>(i));
  return memoryInUse() - idleBytes + memoryOf(which) <= memoryBound_;
}

int DecoderPool::heldBy(const LaneState& l, const std::string& sender) const {
  return static_cast<int>(std::count_if(l.held.begin(), l.held.end(), [&](const auto& h) { return h.second.sender == sender; }));
}

bool DecoderPool::servesNext(Lane which, const Waiter& w) const {
  const LaneState& l = lanes_[static_cast<int>(which)];
  // No sender holds every decoder a lane may run: the last one is kept for another.
  const int cap = std::max(1, ceiling(which) - 1);
  const Waiter* next = nullptr;
  int nextHeld = 0;
  for (const Waiter* c : l.waiting) {
    if (c->gone) continue;
    const int held = heldBy(l, c->ticket.sender);
    if (held >= cap) continue;
    if (!next || held < nextHeld || (held == nextHeld && c->order < next->order)) {
      next = c;
      nextHeld = held;
    }
  }
  return next == &w;
}

bool DecoderPool::mayWork(Lane which, Clock::time_point now) const {
  const LaneState& l = lanes_[static_cast<int>(which)];
  const int busy = static_cast<int>(l.held.size()) + l.starting;
  if (busy < base(which)) return true;
  if (busy >= ceiling(which) || l.starting > 0) return false;
  return std::all_of(l.held.begin(), l.held.end(), [&](const auto& h) { return h.second.slowFrom <= now; });
}

Clock::time_point DecoderPool::nextSlow(const LaneState& l) const {
  Clock::time_point next = Clock::time_point::max();
  const Clock::time_point now = Clock::now();
  for (const auto& [pid, h] : l.held) {
    if (h.slowFrom > now) next = std::min(next, h.slowFrom);
  }
  return next;
}

std::unique_ptr<DecoderProcess> DecoderPool::takeIdle(LaneState& l, const std::string& sender) {
  auto it = std::find_if(l.idle.begin(), l.idle.end(), [&](const Idle& i) { return !i.spare && i.sender == sender; });
  if (it == l.idle.end()) {
    it = std::find_if(l.idle.begin(), l.idle.end(), [](const Idle& i) { return i.spare; });
    if (it == l.idle.end()) return nullptr;
    ++started_;  // a spare put to work
  }
  std::unique_ptr<DecoderProcess> decoder = std::move(it->decoder);
  l.idle.erase(it);
  return decoder;
}

void DecoderPool::makeRoom(uint64_t needed, std::vector<std::unique_ptr<DecoderProcess>>& out) {
  // Spares go first, then the idle decoders least recently used.
  const auto order = [](const Idle& i) { return i.spare ? 0 : i.used; };
  while (memoryInUse() + needed > memoryBound_) {
    LaneState* oldestLane = nullptr;
    size_t oldest = 0;
    for (LaneState& l : lanes_) {
      for (size_t i = 0; i < l.idle.size(); ++i) {
        if (!oldestLane || order(l.idle[i]) < order(oldestLane->idle[oldest])) {
          oldestLane = &l;
          oldest = i;
        }
      }
    }
    if (!oldestLane) return;
    out.push_back(std::move(oldestLane->idle[oldest].decoder));
    oldestLane->idle.erase(oldestLane->idle.begin() + static_cast<ptrdiff_t>(oldest));
  }
}

std::optional<DecoderPool::Lease> DecoderPool::acquire(const Ticket& ticket, wire::Deadline until) {
  prepare();
  const Program program = programOf(ticket.lane);
  bool missing;
  {
    std::lock_guard<std::mutex> hold(lock_);
    const Program noted = path(Program::links) == path(Program::decoders) ? Program::decoders : program;
    missing = programState_[static_cast<int>(noted)].starts_with("missing");
  }
  if (missing) {
    // Looked at again: it may have been installed since. Until then reads answer at once.
    const std::string problem = programProblem(path(program));
    if (!problem.empty()) return std::nullopt;
    noteProgram(program, "ok");
  }
  const wire::Deadline deadline = std::min(until, Clock::now() + options_.maxWait);
  const Lane which = ticket.lane;
  const double share = static_cast<double>(ticket.cpu.count());
  // Decoders ended outside the lock: ending one waits until it is gone.
  std::vector<std::unique_ptr<DecoderProcess>> ended;
  std::unique_lock<std::mutex> hold(lock_);
  LaneState& l = lane(which);
  Waiter me{ticket, arrivals_++};
  l.waiting.push_back(&me);
  auto leave = [&] {
    std::erase(l.waiting, &me);
    changed_.notify_all();
  };
  // A decoder now held for this ticket.
  auto holding = [&](std::unique_ptr<DecoderProcess> decoder, Clock::time_point now) {
    const double cpu = decoder->markCpu();
    decoder->watchClient(ticket.client);
    l.held[decoder->pid()] = Held{ticket.sender, now + ticket.ordinary, decoder->handle(), cpu, share};
    return Lease(this, std::move(decoder), which, ticket.sender);
  };
  bool watched = false;
  for (;;) {
    if (me.gone) {
      leave();
      return std::nullopt;
    }
    const Clock::time_point now = Clock::now();
    if (servesNext(which, me) && mayWork(which, now)) {
      // The decoder kept for this sender, when it is well and has CPU left for this request.
      while (std::unique_ptr<DecoderProcess> decoder = takeIdle(l, ticket.sender)) {
        if (decoder->exited() ||
            (share > 0 && decoder->cpuSeconds() + share + 1 > static_cast<double>(options_.lifetimeCpuSeconds))) {
          ended.push_back(std::move(decoder));
          continue;
        }
        Lease lease = holding(std::move(decoder), now);
        leave();
        hold.unlock();
        askSpare(which);
        return lease;
      }
      // Another when the memory bound has room for it, once idle decoders are ended to make it.
      if (roomFor(which)) {
        makeRoom(memoryOf(which), ended);
        ++l.starting;
        ++started_;
        leave();
        hold.unlock();
        ended.clear();
        std::unique_ptr<DecoderProcess> decoder = startDecoder(which, deadline);
        hold.lock();
        --l.starting;
        changed_.notify_all();
        if (!decoder) return std::nullopt;
        Lease lease = holding(std::move(decoder), Clock::now());
        hold.unlock();
        wake();  // the watch learns of it
        askSpare(which);
        return lease;
      }
    }
    if (!watched && ticket.client >= 0) {
      watched = true;
      wake();  // the watch learns of the client, to see it go
    }
    const Clock::time_point wakeAt = std::min(deadline, nextSlow(l));
    if (wakeAt == wire::never()) {
      changed_.wait(hold);
    } else if (changed_.wait_until(hold, wakeAt) == std::cv_status::timeout && Clock::now() >= deadline) {
      leave();
      return std::nullopt;
    }
  }
}

void DecoderPool::giveBack(std::unique_ptr<DecoderProcess> decoder, Lane which, const std::string& sender) {
  decoder->countServed();
  decoder->watchClient(-1);
  if (decoder->alive() && decoder->served() >= options_.requestsPerDecoder) decoder->end();
  const double cpu = decoder->alive() ? decoder->cpuSeconds() : 0;
  std::vector<std::unique_ptr<DecoderProcess>> ended;
  {
    std::lock_guard<std::mutex> hold(lock_);
    LaneState& l = lane(which);
    l.held.erase(decoder->pid());
    if (decoder->alive()) {
      l.idle.push_back(Idle{std::move(decoder), sender, ++events_, cpu});
    } else {
      ended.push_back(std::move(decoder));
    }
    // Link decoders kept for their senders: the least recently used goes first.
    const auto kept = [&] { return std::count_if(l.idle.begin(), l.idle.end(), [](const Idle& i) { return !i.spare; }); };
    while (which == Lane::links && kept() > kMaxIdleLinkDecoders) {
      const auto oldest = std::min_element(l.idle.begin(), l.idle.end(), [](const Idle& a, const Idle& b) {
        return !a.spare && (b.spare || a.used < b.used);
      });
      ended.push_back(std::move(oldest->decoder));
      l.idle.erase(oldest);
    }
    changed_.notify_all();
  }
  ended.clear();
  // The thread, which watched this decoder while it was held, watches it idle from its next look
  // on: no need to wake it.
}

DecoderPool::Lease::~Lease() {
  if (decoder_) pool_->giveBack(std::move(decoder_), lane_, sender_);
}

void DecoderPool::askSpare(Lane which) {
  if (which == Lane::speech || options_.spares <= 0 || closing_) return;
  const auto evicted = std::make_shared<std::vector<std::unique_ptr<DecoderProcess>>>();
  {
    std::lock_guard<std::mutex> hold(lock_);
    LaneState& l = lane(which);
    const auto spares = std::count_if(l.idle.begin(), l.idle.end(), [](const Idle& i) { return i.spare; });
    if (spares + l.sparesStarting >= options_.spares) return;
    // Room is made as for any new decoder: the idle decoder least recently used goes. It is ended by
    // the pool's thread, before the spare starts: ending a decoder waits for it to be gone.
    if (!roomFor(which)) return;
    makeRoom(memoryOf(which), *evicted);
    ++l.sparesStarting;
  }
  {
    std::lock_guard<std::mutex> hold(loopLock_);
    if (!stopping_) {
      spawns_.emplace_back([this, which, evicted] {
        evicted->clear();
        startSpare(which);
      });
      wake();
      return;
    }
  }
  std::lock_guard<std::mutex> hold(lock_);
  --lane(which).sparesStarting;
}

void DecoderPool::startSpare(Lane which) {
  std::unique_ptr<DecoderProcess> spare =
      closing_ ? nullptr : startDecoder(which, Clock::now() + std::chrono::seconds(10), true);
  const double cpu = spare ? spare->cpuSeconds() : 0;
  std::lock_guard<std::mutex> hold(lock_);
  LaneState& l = lane(which);
  --l.sparesStarting;
  if (spare && !closing_) l.idle.push_back(Idle{std::move(spare), {}, ++events_, cpu, true});
  changed_.notify_all();
}

std::unique_ptr<DecoderProcess> DecoderPool::startDecoder(Lane which, wire::Deadline deadline, bool onOwnThread) {
  const Program program = programOf(which);
  // A zygote found gone is started again, once.
  for (int tries = 0; tries < 2; ++tries) {
    const std::shared_ptr<ZygoteProcess> z = zygote(program, deadline, onOwnThread);
    if (!z) return nullptr;
    // The pool's thread starts spares, which are warmed first.
    std::unique_ptr<DecoderProcess> decoder = z->fork(onOwnThread);
    if (!decoder) continue;
    if (decoder->awaitReady(deadline)) return decoder;
    if (z->alive()) return nullptr;  // the decoder did not start: slow, or refused its limits
  }
  return nullptr;
}

std::shared_ptr<ZygoteProcess> DecoderPool::zygote(Program which, wire::Deadline deadline, bool onOwnThread) {
  // Another thread holding the lock may be waiting for the pool's thread to spawn the zygote: the
  // pool's thread never waits for the lock, and goes without (a spare is started another time).
  std::unique_lock<std::mutex> hold(zygoteLocks_[static_cast<int>(which)], std::defer_lock);
  if (!onOwnThread) {
    hold.lock();
  } else if (!hold.try_lock()) {
    return nullptr;
  }
  std::shared_ptr<ZygoteProcess>& z = zygotes_[static_cast<int>(which)];
  if (z && z->alive()) return z;
  z.reset();
  if (closing_) return nullptr;
  int error = 0;
  std::unique_ptr<ZygoteProcess> fresh;
  if (onOwnThread) {
    std::optional<Confinement> confinement;
    {
      std::lock_guard<std::mutex> locked(lock_);
      confinement = confinement_;
    }
    fresh = ZygoteProcess::spawn(path(which), *confinement);
    error = fresh ? 0 : errno;
  } else {
    fresh = spawnOnOwnThread(which, error);
  }
  if (!fresh) {
    if (error != 0) noteProgram(which, "unstartable: " + std::string(std::strerror(error)));
    return nullptr;
  }
  if (!fresh->awaitReady(deadline)) {
    if (fresh->endedBeforeReady()) noteProgram(which, "unstartable: " + *fresh->endedBeforeReady());
    return nullptr;
  }
  noteProgram(which, "ok");
  z = std::move(fresh);
  return z;
}

std::unique_ptr<ZygoteProcess> DecoderPool::spawnOnOwnThread(Program which, int& error) {
  std::optional<Confinement> confinement;
  {
    std::lock_guard<std::mutex> hold(lock_);
    confinement = confinement_;
  }
  using Started = std::pair<std::unique_ptr<ZygoteProcess>, int>;
  auto task = std::make_shared<std::packaged_task<Started()>>([program = path(which), c = *confinement] {
    std::unique_ptr<ZygoteProcess> z = ZygoteProcess::spawn(program, c);
    const int why = z ? 0 : errno;
    return Started(std::move(z), why);
  });
  std::future<Started> started = task->get_future();
  {
    std::lock_guard<std::mutex> hold(loopLock_);
    if (stopping_) return nullptr;
    spawns_.emplace_back([task] { (*task)(); });
  }
  wake();
  // A spawn returns as soon as the program runs, so this wait is short.
  Started s = started.get();
  error = s.second;
  return std::move(s.first);
}

void DecoderPool::wake() {
  const uint64_t one = 1;
  ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
  (void)ignored;
}

void DecoderPool::loop() {
  nameThisThread("decoders");
  Clock::time_point nextWatch = Clock::now();
  for (;;) {
    // The idle decoders, watched for an end or a word out of turn, and the clients that wait,
    // watched for their going.
    std::vector<pollfd> fds{{wake_.get(), POLLIN, 0}};
    std::vector<pid_t> pids{0};
    size_t firstClient;
    bool decoders = false;
    {
      std::lock_guard<std::mutex> hold(lock_);
      for (const LaneState& l : lanes_) {
        for (const Idle& i : l.idle) {
          fds.push_back({i.decoder->socket(), POLLIN, 0});
          pids.push_back(i.decoder->pid());
        }
        decoders = decoders || !l.idle.empty() || !l.held.empty();
      }
      firstClient = fds.size();
      for (const LaneState& l : lanes_) {
        for (const Waiter* w : l.waiting) {
          if (w->ticket.client >= 0 && !w->gone) fds.push_back({w->ticket.client, 0, 0});
        }
      }
    }
    // While decoders run, the watch looks at them every so often. Once the pool is ending, the
    // wake that said so may have been read already (before spawns still queued ran): no wait.
    bool ending;
    {
      std::lock_guard<std::mutex> hold(loopLock_);
      ending = stopping_;
    }
    int timeout = -1;
    if (ending) {
      timeout = 0;
    } else if (decoders) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(nextWatch - Clock::now()).count();
      timeout = static_cast<int>(std::max<int64_t>(left, 0));
    }
    while (::poll(fds.data(), fds.size(), timeout) < 0 && errno == EINTR) {
    }
    uint64_t count;
    while (::read(wake_.get(), &count, sizeof count) > 0) {
    }
    std::vector<pid_t> spoke;
    for (size_t i = 1; i < firstClient; ++i) {
      if (fds[i].revents != 0) spoke.push_back(pids[i]);
    }
    if (!spoke.empty()) reapIdle(spoke);
    std::vector<int> gone;
    for (size_t i = firstClient; i < fds.size(); ++i) {
      if ((fds[i].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) gone.push_back(fds[i].fd);
    }
    if (!gone.empty()) abandon(gone);
    if (decoders && Clock::now() >= nextWatch) {
      watch();
      nextWatch = Clock::now() + kWatchEvery;
    }
    std::deque<std::function<void()>> spawns;
    {
      std::lock_guard<std::mutex> hold(loopLock_);
      spawns.swap(spawns_);
      if (stopping_ && spawns.empty()) return;
    }
    for (auto& spawn : spawns) spawn();
  }
}

void DecoderPool::reapIdle(const std::vector<pid_t>& spoke) {
  std::vector<std::unique_ptr<DecoderProcess>> gone;
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (LaneState& l : lanes_) {
      for (auto it = l.idle.begin(); it != l.idle.end();) {
        // Looked at again now that it is surely idle: what it said may have been the answer to a
        // lease that has since given it back.
        pollfd again{it->decoder->socket(), POLLIN, 0};
        if (std::find(spoke.begin(), spoke.end(), it->decoder->pid()) != spoke.end() && ::poll(&again, 1, 0) > 0) {
          gone.push_back(std::move(it->decoder));
          it = l.idle.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (!gone.empty()) changed_.notify_all();
  }
  // Ended outside the lock (an idle decoder that speaks is out of step).
  gone.clear();
}

void DecoderPool::abandon(const std::vector<int>& connections) {
  std::lock_guard<std::mutex> hold(lock_);
  bool any = false;
  for (LaneState& l : lanes_) {
    for (Waiter* w : l.waiting) {
      // Looked at again: the number may since belong to another connection.
      if (!w->gone && std::find(connections.begin(), connections.end(), w->ticket.client) != connections.end() &&
          hungUp(w->ticket.client)) {
        w->gone = true;
        any = true;
      }
    }
  }
  if (any) changed_.notify_all();
}

void DecoderPool::watch() {
  struct Look {
    std::shared_ptr<DecoderHandle> handle;
    Lane lane;
    bool held;
    double baseline;  // its CPU when leased, or when given back
    double share;     // a held one's request share (0: none)
  };
  std::vector<Look> looks;
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (int i = 0; i < kLanes; ++i) {
      const Lane lane = static_cast<Lane>(i);
      for (const Idle& idle : lanes_[i].idle) {
        if (idle.decoder->handle()) looks.push_back({idle.decoder->handle(), lane, false, idle.cpuAtIdle, 0});
      }
      for (const auto& [pid, h] : lanes_[i].held) {
        if (h.handle) looks.push_back({h.handle, lane, true, h.cpuAtLease, h.share});
      }
    }
  }
  // Ended through the handle: a held decoder's read finds it gone and counts it as the file's
  // fault; an idle one is reaped once its socket shows its end.
  for (const Look& look : looks) {
    const std::optional<DecoderHandle::Usage> u = look.handle->usage();
    if (!u) continue;
    const double spent = u->cpuSeconds - look.baseline;
    if (static_cast<uint64_t>(u->threads) > limitsOf(look.lane).threads) {
      look.handle->kill(DecoderHandle::Ended::threads);
    } else if (look.held && look.share > 0 && spent > look.share + kShareAllowance) {
      look.handle->kill(DecoderHandle::Ended::cpuShare);
    } else if (!look.held && spent > kIdleCpuSeconds) {
      look.handle->kill(DecoderHandle::Ended::idleCpu);
    }
  }
}

size_t DecoderPool::busy() const {
  std::lock_guard<std::mutex> hold(lock_);
  size_t n = 0;
  for (const LaneState& l : lanes_) n += l.held.size() + static_cast<size_t>(l.starting);
  return n;
}

uint64_t DecoderPool::limitsInUse() const {
  std::lock_guard<std::mutex> hold(lock_);
  return memoryInUse();
}

uint64_t DecoderPool::started() const {
  std::lock_guard<std::mutex> hold(lock_);
  return started_;
}

std::vector<pid_t> DecoderPool::zygotes() const {
  std::vector<pid_t> pids;
  for (int i = 0; i < 2; ++i) {
    std::lock_guard<std::mutex> hold(zygoteLocks_[i]);
    pids.push_back(zygotes_[i] ? zygotes_[i]->pid() : 0);
  }
  return pids;
}

size_t DecoderPool::spares() const {
  std::lock_guard<std::mutex> hold(lock_);
  size_t n = 0;
  for (const LaneState& l : lanes_) n += static_cast<size_t>(std::count_if(l.idle.begin(), l.idle.end(), [](const Idle& i) { return i.spare; }));
  return n;
}

std::vector<pid_t> DecoderPool::running() const {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<pid_t> pids;
  for (const LaneState& l : lanes_) {
    for (const Idle& i : l.idle) {
      if (!i.spare) pids.push_back(i.decoder->pid());
    }
    for (const auto& [pid, h] : l.held) pids.push_back(pid);
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

}  // namespace messagesd
