#include "decoder/decoder_pool.h"

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <iterator>
#include <utility>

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

namespace {

uint64_t halfTheMemory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGESIZE);
  return pages > 0 && pageSize > 0 ? uint64_t(pages) * uint64_t(pageSize) / 2 : 0;
}

// What the speech decoder and the link decoders take at work.
constexpr uint64_t kOtherLanes = DecoderPool::kSpeechDecoders * kDecoderLimits.memoryBytes +
                                 DecoderPool::kLinkCeiling * kLinkDecoderLimits.memoryBytes;

uint64_t boundOf(const DecoderPool::Options& o) {
  if (o.ceiling > 0) return static_cast<uint64_t>(std::max(o.size, o.ceiling)) * kDecoderLimits.memoryBytes;
  return DecoderPool::boundFor(o.size);
}

// Twice the base, where the bound holds that many media decoders.
int mediaCeilingOf(const DecoderPool::Options& o, uint64_t bound) {
  const int fits = static_cast<int>(bound / kDecoderLimits.memoryBytes);
  return std::max(1, std::min(2 * std::max(1, o.size), fits));
}

}  // namespace

uint64_t DecoderPool::boundFor(int size) {
  // Half the memory for decoders at their limit, the other half for everything else; the base
  // always.
  const uint64_t wanted = static_cast<uint64_t>(2 * size) * kDecoderLimits.memoryBytes + kOtherLanes;
  return std::max(static_cast<uint64_t>(size) * kDecoderLimits.memoryBytes, std::min(wanted, halfTheMemory()));
}

DecoderPool::DecoderPool(Options options)
    : options_(std::move(options)),
      owner_(::getpid()),
      memoryBound_(boundOf(options_)),
      mediaCeiling_(mediaCeilingOf(options_, memoryBound_)),
      log_(toStderr),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  lanes_.emplace_back(std::min(options_.size, mediaCeiling_), mediaCeiling_);
  lanes_.emplace_back(kSpeechDecoders, kSpeechDecoders);
  lanes_.emplace_back(kLinkDecoders, kLinkCeiling);
  worker_ = std::thread([this] { work(); });
  watcher_ = std::thread([this] { watchLoop(); });
}

DecoderPool::~DecoderPool() {
  if (owner_ != ::getpid()) {
    // A forked copy: the threads are not here to join; the decoders, the original's, are let be.
    worker_.detach();
    watcher_.detach();
    return;
  }
  // The decoders and zygotes first, then the threads: the worker's end would take the zygotes
  // it started along.
  finish();
  watchEnds_ = true;
  wake();
  watcher_.join();
  {
    std::lock_guard<std::mutex> hold(workLock_);
    stopping_ = true;
  }
  workChanged_.notify_all();
  worker_.join();
}

DecoderPool::Spent DecoderPool::finish() {
  closing_ = true;
  std::vector<std::unique_ptr<DecoderProcess>> idle;
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (LaneState& l : lanes_) {
      for (Idle& i : l.idle) idle.push_back(std::move(i.decoder));
      l.idle.clear();
    }
  }
  idle.clear();  // each ends, and is reaped by its zygote, which tells what it spent
  std::vector<std::shared_ptr<ZygoteProcess>> zygotes;
  for (int i = 0; i < 2; ++i) {
    std::lock_guard<std::mutex> hold(zygoteLocks_[i]);
    if (zygotes_[i]) zygotes.push_back(std::move(zygotes_[i]));
    zygotes_[i].reset();
  }
  {
    std::lock_guard<std::mutex> hold(lock_);
    zygotes.insert(zygotes.end(), watchedZygotes_.begin(), watchedZygotes_.end());
    watchedZygotes_.clear();
  }
  std::sort(zygotes.begin(), zygotes.end());
  zygotes.erase(std::unique(zygotes.begin(), zygotes.end()), zygotes.end());
  for (const std::shared_ptr<ZygoteProcess>& z : zygotes) finishZygote(*z);
  return spent();
}

DecoderPool::Spent DecoderPool::spent() const {
  std::lock_guard<std::mutex> hold(lock_);
  return spent_;
}

void DecoderPool::setLog(std::function<void(const std::string&)> log) {
  std::lock_guard<std::mutex> hold(lock_);
  log_ = std::move(log);
}

void DecoderPool::log(const std::string& line) {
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
  if (state != "ok") log("decoder program " + path(which) + " " + state);
}

void DecoderPool::prepare() {
  std::call_once(prepared_, [this] {
    // Namespaces are tried by the smaller program, which starts sooner.
    const std::string& checker = programProblem(path(Program::links)).empty() ? path(Program::links)
                                                                               : path(Program::decoders);
    Confinement c = options_.confinement ? *options_.confinement : Confinement::detect(checker);
    const std::string line = c.logLine();
    {
      std::lock_guard<std::mutex> hold(lock_);
      confinement_ = std::move(c);
    }
    log(line);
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
  const LaneTurns::Waiter me = l.turns.arrive(ticket.sender);
  l.waiting.emplace(me, Waiting{ticket.client});
  auto leave = [&] {
    l.turns.leave(me);
    l.waiting.erase(me);
    changed_.notify_all();
  };
  // A decoder now held for this ticket, counted for its sender from `holding` on.
  auto holding = [&](std::unique_ptr<DecoderProcess> decoder, LaneTurns::Holding h) {
    const double cpu = decoder->markCpu();
    decoder->watchClient(ticket.client);
    l.held[decoder->pid()] =
        Held{decoder->handle(), ++events_, cpu, share, decoder->zygote().get(), decoder->serial(), std::nullopt};
    return Lease(this, std::move(decoder), which, ticket.sender, h);
  };
  bool watched = false;
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (l.waiting.at(me).gone || now >= deadline) {
      leave();
      return std::nullopt;
    }
    if (l.turns.mayTake(me, now)) {
      // The decoder kept for this sender, when it is well and has CPU left for this request.
      while (std::unique_ptr<DecoderProcess> decoder = takeIdle(l, ticket.sender)) {
        if (decoder->exited() ||
            (share > 0 && decoder->cpuSeconds() + share + 1 > static_cast<double>(options_.lifetimeCpuSeconds))) {
          ended.push_back(std::move(decoder));
          continue;
        }
        const LaneTurns::Holding h = l.turns.take(me, now + ticket.ordinary);
        l.waiting.erase(me);
        Lease lease = holding(std::move(decoder), h);
        changed_.notify_all();
        hold.unlock();
        wake();  // the watch looks at it at work
        askSpare(which);
        return lease;
      }
      // Another when the memory bound has room for it, once idle decoders are ended to make it.
      if (roomFor(which)) {
        makeRoom(memoryOf(which), ended);
        // It counts for this sender from now, while it starts.
        const LaneTurns::Holding h = l.turns.take(me, now + ticket.ordinary);
        l.waiting.erase(me);
        ++l.starting;
        ++started_;
        changed_.notify_all();
        hold.unlock();
        ended.clear();
        std::unique_ptr<DecoderProcess> decoder = startDecoder(which, deadline);
        hold.lock();
        --l.starting;
        if (!decoder) {
          l.turns.giveBack(h);
          changed_.notify_all();
          return std::nullopt;
        }
        Lease lease = holding(std::move(decoder), h);
        hold.unlock();
        wake();  // the watch looks at it at work
        askSpare(which);
        return lease;
      }
    }
    if (!watched && ticket.client >= 0) {
      watched = true;
      wake();  // the watch learns of the client, to see it go
    }
    const Clock::time_point wakeAt = std::min(deadline, l.turns.nextSlow(now));
    if (wakeAt == wire::never()) {
      changed_.wait(hold);
    } else if (changed_.wait_until(hold, wakeAt) == std::cv_status::timeout && Clock::now() >= deadline) {
      leave();
      return std::nullopt;
    }
  }
}

void DecoderPool::giveBack(std::unique_ptr<DecoderProcess> decoder, Lane which, const std::string& sender,
                           LaneTurns::Holding holding) {
  decoder->countServed();
  decoder->watchClient(-1);
  if (decoder->alive() && decoder->served() >= options_.requestsPerDecoder) decoder->end();
  const double cpu = decoder->alive() ? decoder->cpuSeconds() : 0;
  std::vector<std::unique_ptr<DecoderProcess>> ended;
  {
    std::lock_guard<std::mutex> hold(lock_);
    LaneState& l = lane(which);
    l.turns.giveBack(holding);
    l.held.erase(decoder->pid());
    // Its zygote retired for a break of this sender's while it was held: looked at under the lock
    // retire() ends the sender's idle decoders under, once it has marked the zygote.
    const bool retired = decoder->zygote() && decoder->zygote()->retiredFor(sender);
    if (decoder->alive() && !retired) {
      l.idle.push_back(Idle{std::move(decoder), sender, ++events_, cpu, false, Clock::now()});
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
  // The watch, which looked at this decoder while it was held, looks at it idle from its next
  // look on: no need to wake it.
}

DecoderPool::Lease::~Lease() {
  if (decoder_) pool_->giveBack(std::move(decoder_), lane_, sender_, holding_);
}

bool DecoderPool::post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> hold(workLock_);
    if (stopping_) return false;
    tasks_.push_back(std::move(task));
  }
  workChanged_.notify_one();
  return true;
}

void DecoderPool::endLater(std::vector<std::unique_ptr<DecoderProcess>> decoders) {
  if (decoders.empty()) return;
  // Killed now; the worker waits for them to be gone.
  for (const auto& d : decoders) {
    if (d && d->handle()) d->handle()->kill(DecoderHandle::Ended::no);
  }
  auto owned = std::make_shared<std::vector<std::unique_ptr<DecoderProcess>>>(std::move(decoders));
  if (!post([owned] { owned->clear(); })) owned->clear();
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
    // the worker, before the spare starts: ending a decoder waits for it to be gone.
    if (!roomFor(which)) return;
    makeRoom(memoryOf(which), *evicted);
    ++l.sparesStarting;
  }
  if (post([this, which, evicted] {
        evicted->clear();
        startSpare(which);
      }))
    return;
  std::lock_guard<std::mutex> hold(lock_);
  --lane(which).sparesStarting;
}

void DecoderPool::startSpare(Lane which) {
  std::unique_ptr<DecoderProcess> spare =
      closing_ ? nullptr : startDecoder(which, Clock::now() + std::chrono::seconds(10), true);
  const double cpu = spare ? spare->cpuSeconds() : 0;
  std::unique_ptr<DecoderProcess> stale;
  {
    std::lock_guard<std::mutex> hold(lock_);
    LaneState& l = lane(which);
    --l.sparesStarting;
    // A zygote retired since startDecoder looked: the spare carries what the retirement voids.
    // Looked at under the lock retire() ends the zygote's spares under, once it has marked it.
    if (spare && (!spare->zygote() || spare->zygote()->retired())) stale = std::move(spare);
    if (spare && !closing_) l.idle.push_back(Idle{std::move(spare), {}, ++events_, cpu, true, Clock::now()});
    changed_.notify_all();
  }
  if (stale) {
    stale.reset();
    askSpare(which);  // from the fresh zygote
  }
  wake();  // the watch polls its socket, to see it end
}

std::unique_ptr<DecoderProcess> DecoderPool::startDecoder(Lane which, wire::Deadline deadline, bool onWorker) {
  const Program program = programOf(which);
  // A zygote found gone is started again, once. One retired between being found and forking is
  // started afresh as often as the deadline allows: crafted content read by several decoders at
  // once may retire zygote after zygote.
  for (int gone = 0; gone < 2;) {
    const std::shared_ptr<ZygoteProcess> z = zygote(program, deadline, onWorker);
    if (!z) return nullptr;
    if (options_.beforeFork) options_.beforeFork(*z);
    // The worker starts spares, which are warmed first.
    std::unique_ptr<DecoderProcess> decoder = z->fork(onWorker);
    if (!decoder) {
      ++gone;
      continue;
    }
    decoder->bornOf(z);
    if (!decoder->awaitReady(deadline)) {
      if (z->alive()) return nullptr;  // the decoder did not start: slow, or refused its limits
      ++gone;
      continue;
    }
    // A decoder forked once its zygote was retired carries what the retirement voids. One retired
    // after this look is a zygote retired while its decoder was at work (giveBack), or for a
    // spare, looked at again by startSpare.
    if (!z->retired()) return decoder;
    if (Clock::now() >= deadline) return nullptr;
  }
  return nullptr;
}

std::shared_ptr<ZygoteProcess> DecoderPool::zygote(Program which, wire::Deadline deadline, bool onWorker) {
  // Another thread holding the lock may be waiting for the worker to spawn the zygote: the worker
  // never waits for the lock, and goes without (a spare is started another time).
  std::unique_lock<std::mutex> hold(zygoteLocks_[static_cast<int>(which)], std::defer_lock);
  if (!onWorker) {
    hold.lock();
  } else if (!hold.try_lock()) {
    return nullptr;
  }
  std::shared_ptr<ZygoteProcess>& z = zygotes_[static_cast<int>(which)];
  if (z && z->alive() && !z->retired()) return z;
  z.reset();
  if (closing_) return nullptr;
  int error = 0;
  std::unique_ptr<ZygoteProcess> fresh;
  if (onWorker) {
    std::optional<Confinement> confinement;
    {
      std::lock_guard<std::mutex> locked(lock_);
      confinement = confinement_;
    }
    fresh = ZygoteProcess::spawn(path(which), *confinement);
    error = fresh ? 0 : errno;
  } else {
    fresh = spawnOnWorker(which, error);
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
  {
    std::lock_guard<std::mutex> locked(lock_);
    watchedZygotes_.push_back(z);
  }
  wake();  // the watch reads what it says of its decoders
  return z;
}

std::unique_ptr<ZygoteProcess> DecoderPool::spawnOnWorker(Program which, int& error) {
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
  if (!post([task] { (*task)(); })) return nullptr;
  // A spawn returns as soon as the program runs; the worker's other work (a spare's warm-up, an
  // end) comes first at most.
  Started s = started.get();
  error = s.second;
  return std::move(s.first);
}

std::optional<ZygoteProcess::DecoderEnd> DecoderPool::endOf(const Lease& lease, wire::Deadline until) {
  const std::shared_ptr<ZygoteProcess>& zygote = lease->zygote();
  if (!zygote) return std::nullopt;
  std::unique_lock<std::mutex> hold(lock_);
  const LaneState& l = lane(lease.lane_);
  // Told, or never to be: not held (any more), or its zygote gone.
  const auto settled = [&] {
    const auto it = l.held.find(lease->pid());
    return it == l.held.end() || it->second.end || !zygote->alive();
  };
  while (!settled() && changed_.wait_until(hold, until) != std::cv_status::timeout) {
  }
  const auto it = l.held.find(lease->pid());
  return it == l.held.end() ? std::nullopt : it->second.end;
}

bool DecoderPool::endedOfItsRead(const ZygoteProcess::DecoderEnd& end) {
  if (end.signal == 0) return end.status != kThreadRefusedStatus && end.status != kLentThreadEndedStatus;
  // What the kernel raises for what the process did (a fault, an abort, a spent CPU share or file
  // size); every other signal that ends it comes from another process, SIGKILL among them (the
  // out-of-memory killer's; the server's own are told apart before).
  static constexpr int kOwnSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS, SIGABRT, SIGXCPU, SIGXFSZ};
  return std::find(std::begin(kOwnSignals), std::end(kOwnSignals), end.signal) != std::end(kOwnSignals);
}

DecoderPool::Ending DecoderPool::endingOf(const Lease& lease) {
  const std::shared_ptr<ZygoteProcess>& zygote = lease->zygote();
  if (!zygote) return Ending::notOnItsOwn;
  // The zygote reaps a decoder as it ends and says so at once; a moment is plenty, and a zygote
  // that is gone says nothing.
  if (const std::optional<ZygoteProcess::DecoderEnd> end = endOf(lease, Clock::now() + std::chrono::seconds(2)))
    return endedOfItsRead(*end) ? Ending::onItsOwn : Ending::notOnItsOwn;
  std::lock_guard<std::mutex> hold(lock_);
  const LaneState& l = lane(lease.lane_);
  if (l.held.find(lease->pid()) == l.held.end() || !zygote->alive()) return Ending::notOnItsOwn;
  return Ending::untold;
}

void DecoderPool::retire(const Lease& lease) {
  const std::shared_ptr<ZygoteProcess> old = lease->zygote();
  if (!old) return;
  const Program program = programOf(lease.lane_);
  // Marked, not dropped: the zygote lock may be held by a read waiting for a spawn. The next
  // fork finds it retired and starts a fresh zygote. Marked before the idle decoders are looked
  // at: a spare or a lease given back after that finds the mark.
  const bool first = old->retire(lease.sender_);
  std::vector<std::unique_ptr<DecoderProcess>> ended;
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (int i = 0; i < kLanes; ++i) {
      if (programOf(static_cast<Lane>(i)) != program) continue;
      std::erase_if(lanes_[i].idle, [&](Idle& idle) {
        if (idle.decoder->zygote() != old || !(idle.spare || idle.sender == lease.sender_)) return false;
        ended.push_back(std::move(idle.decoder));
        return true;
      });
    }
    changed_.notify_all();
  }
  endLater(std::move(ended));
  // The fresh zygote is started with the lane's spare.
  if (first) askSpare(lease.lane_ == Lane::links ? Lane::links : Lane::media);
}

void DecoderPool::readEnds(ZygoteProcess& zygote) {
  // Read outside the pool's lock: a zygote that breaks the wire is ended on the spot.
  const std::vector<ZygoteProcess::DecoderEnd> ends = zygote.takeEnds();
  if (ends.empty()) return;
  std::lock_guard<std::mutex> hold(lock_);
  noteEnds(zygote, ends);
}

void DecoderPool::finishZygote(ZygoteProcess& zygote) {
  const std::vector<ZygoteProcess::DecoderEnd> ends = zygote.finish();
  std::lock_guard<std::mutex> hold(lock_);
  noteEnds(zygote, ends);
}

void DecoderPool::noteEnds(const ZygoteProcess& zygote, const std::vector<ZygoteProcess::DecoderEnd>& ends) {
  for (const ZygoteProcess::DecoderEnd& end : ends) {
    spent_.cpuSeconds += end.cpuSeconds;
    spent_.peakBytes = std::max(spent_.peakBytes, end.peakBytes);
    for (LaneState& l : lanes_) {
      for (auto& [pid, h] : l.held) {
        if (h.zygote == &zygote && h.serial == end.serial) h.end = end;
      }
    }
  }
  if (!ends.empty()) changed_.notify_all();
}

void DecoderPool::work() {
  nameThisThread("decoder-work");
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> hold(workLock_);
      workChanged_.wait(hold, [&] { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    try {
      task();
    } catch (...) {
      // Out of resources: that spare or end is done another time.
    }
  }
}

void DecoderPool::wake() {
  const uint64_t one = 1;
  ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
  (void)ignored;
}

void DecoderPool::watchLoop() {
  nameThisThread("decoder-watch");
  Clock::time_point nextLook = Clock::now();
  bool looking = false;  // whether a decoder handed anything is left to look at
  while (!watchEnds_) {
    // The idle decoders, watched for an end or a word out of turn, and the clients that wait,
    // watched for their going.
    std::vector<pollfd> fds{{wake_.get(), POLLIN, 0}};
    std::vector<pid_t> pids{0};
    size_t firstClient, firstZygote;
    // Held here while polled: a zygote whose last decoder has gone ends on the worker.
    std::vector<std::shared_ptr<ZygoteProcess>> zygotes;
    {
      std::lock_guard<std::mutex> hold(lock_);
      for (const LaneState& l : lanes_) {
        for (const Idle& i : l.idle) {
          fds.push_back({i.decoder->socket(), POLLIN, 0});
          pids.push_back(i.decoder->pid());
        }
        looking = looking || !l.held.empty() ||
                  std::any_of(l.idle.begin(), l.idle.end(), [](const Idle& i) { return !i.spare; });
      }
      firstClient = fds.size();
      for (const LaneState& l : lanes_) {
        for (const auto& [w, waiting] : l.waiting) {
          if (waiting.client >= 0 && !waiting.gone) fds.push_back({waiting.client, 0, 0});
        }
      }
      firstZygote = fds.size();
      // A zygote held by nothing else has no decoder left and forks no more (the current ones are
      // held as such): it is finished by the worker, its last words counted.
      std::erase_if(watchedZygotes_, [&](std::shared_ptr<ZygoteProcess>& z) {
        if (z.use_count() == 1) {
          if (!post([this, last = std::move(z)] { finishZygote(*last); })) z.reset();
          return true;
        }
        if (z->socket() < 0) return true;
        fds.push_back({z->socket(), POLLIN, 0});
        zygotes.push_back(z);
        return false;
      });
    }
    // While decoders handed anything run, the watch looks at them every so often; else it sleeps
    // until woken.
    int timeout = -1;
    if (looking) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(nextLook - Clock::now()).count();
      timeout = static_cast<int>(std::max<int64_t>(left, 0));
    }
    while (::poll(fds.data(), fds.size(), timeout) < 0 && errno == EINTR) {
    }
    uint64_t count;
    while (::read(wake_.get(), &count, sizeof count) > 0) {
    }
    if (watchEnds_) return;
    std::vector<pid_t> spoke;
    for (size_t i = 1; i < firstClient; ++i) {
      if (fds[i].revents != 0) spoke.push_back(pids[i]);
    }
    if (!spoke.empty()) reapIdle(spoke);
    std::vector<int> gone;
    for (size_t i = firstClient; i < firstZygote; ++i) {
      if ((fds[i].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) gone.push_back(fds[i].fd);
    }
    if (!gone.empty()) abandon(gone);
    for (size_t i = firstZygote; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      const std::shared_ptr<ZygoteProcess>& z = zygotes[i - firstZygote];
      readEnds(*z);
      // A zygote that hung up has ended: reaped now, and watched no more.
      if ((fds[i].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 && !z->alive()) {
        std::lock_guard<std::mutex> hold(lock_);
        changed_.notify_all();  // a read waiting for its word hears none will come
      }
    }

    if (looking && Clock::now() >= nextLook) {
      looking = watch();
      nextLook = Clock::now() + kWatchEvery;
    }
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
  // An idle decoder that speaks is out of step: ended by the worker.
  endLater(std::move(gone));
}

void DecoderPool::abandon(const std::vector<int>& connections) {
  std::lock_guard<std::mutex> hold(lock_);
  bool any = false;
  for (LaneState& l : lanes_) {
    for (auto& [w, waiting] : l.waiting) {
      // Looked at again: the number may since belong to another connection.
      if (!waiting.gone && std::find(connections.begin(), connections.end(), waiting.client) != connections.end() &&
          hungUp(waiting.client)) {
        waiting.gone = true;
        any = true;
      }
    }
  }
  if (any) changed_.notify_all();
}

bool DecoderPool::watch() {
  struct Look {
    std::shared_ptr<DecoderHandle> handle;
    Lane lane;
    bool held;
    uint64_t used;    // the state it was looked at in: its lease, or its give-back
    double baseline;  // its CPU when leased, or when given back
    double share;     // a held one's request share (0: none)
    DecoderHandle::Usage usage = {};
  };
  std::vector<Look> looks;
  std::vector<std::unique_ptr<DecoderProcess>> ended;
  const Clock::time_point now = Clock::now();
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (int i = 0; i < kLanes; ++i) {
      const Lane lane = static_cast<Lane>(i);
      LaneState& l = lanes_[i];
      // Kept long enough for its sender: ended, and the watch has one less to look at.
      for (auto it = l.idle.begin(); it != l.idle.end();) {
        if (!it->spare && now - it->since >= options_.keptFor) {
          ended.push_back(std::move(it->decoder));
          it = l.idle.erase(it);
        } else {
          ++it;
        }
      }
      for (const Idle& idle : l.idle) {
        if (!idle.spare && idle.decoder->handle())
          looks.push_back({idle.decoder->handle(), lane, false, idle.used, idle.cpuAtIdle, 0});
      }
      for (const auto& [pid, h] : l.held) {
        if (h.handle) looks.push_back({h.handle, lane, true, h.used, h.cpuAtLease, h.share});
      }
    }
    if (!ended.empty()) changed_.notify_all();
  }
  endLater(std::exchange(ended, {}));
  // Read outside the lock; judged under it, and only while the decoder is still in the state it
  // was read in: one leased or given back since is looked at again next time.
  std::erase_if(looks, [](Look& look) {
    const std::optional<DecoderHandle::Usage> u = look.handle->usage();
    if (u) look.usage = *u;
    return !u;
  });
  std::lock_guard<std::mutex> hold(lock_);
  bool any = false;
  for (LaneState& l : lanes_) {
    any = any || !l.held.empty() || std::any_of(l.idle.begin(), l.idle.end(), [](const Idle& i) { return !i.spare; });
  }
  for (const Look& look : looks) {
    LaneState& l = lane(look.lane);
    const pid_t pid = look.handle->pid();
    const double spent = look.usage.cpuSeconds - look.baseline;
    const bool overThreads = static_cast<uint64_t>(look.usage.threads) > limitsOf(look.lane).threads;
    if (look.held) {
      const auto it = l.held.find(pid);
      if (it == l.held.end() || it->second.used != look.used) continue;
      // Ended through the handle: the read finds it gone, and its end says why.
      if (overThreads) {
        look.handle->kill(DecoderHandle::Ended::threads);
      } else if (look.share > 0 && spent > look.share + kShareAllowance) {
        look.handle->kill(DecoderHandle::Ended::cpuShare);
      }
      continue;
    }
    const auto it = std::find_if(l.idle.begin(), l.idle.end(), [&](const Idle& i) {
      return i.decoder->pid() == pid && i.used == look.used;
    });
    if (it == l.idle.end() || !(overThreads || spent > kIdleCpuSeconds)) continue;
    look.handle->kill(overThreads ? DecoderHandle::Ended::threads : DecoderHandle::Ended::idleCpu);
    ended.push_back(std::move(it->decoder));
    l.idle.erase(it);
    changed_.notify_all();
  }
  endLater(std::move(ended));
  return any;
}

size_t DecoderPool::busy() const {
  std::lock_guard<std::mutex> hold(lock_);
  size_t n = 0;
  for (const LaneState& l : lanes_) n += static_cast<size_t>(l.turns.held());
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
