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
#include "decoder/sandbox.h"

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

DecoderPool::DecoderPool(Options options)
    : options_(std::move(options)),
      owner_(::getpid()),
      ceiling_(std::max(options_.size, options_.ceiling > 0 ? options_.ceiling : ceilingFor(options_.size))),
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
  {
    std::lock_guard<std::mutex> hold(loopLock_);
    stopping_ = true;
  }
  wake();
  thread_.join();
  std::lock_guard<std::mutex> hold(lock_);
  for (LaneState& l : lanes_) l.idle.clear();  // each ends its decoder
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

void DecoderPool::noteProgram(const std::string& state) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (programState_ == state) return;
    programState_ = state;
  }
  if (state != "ok") say("decoder program " + options_.program + " " + state);
}

void DecoderPool::prepare() {
  std::call_once(prepared_, [this] {
    Confinement c = options_.confinement ? *options_.confinement : Confinement::detect();
    const std::string line = c.kind() == Confinement::Kind::namespaces
                                 ? "decoders confined by namespaces and their filter"
                                 : "decoders confined by their filter alone (" + c.why() + ")";
    {
      std::lock_guard<std::mutex> hold(lock_);
      confinement_ = std::move(c);
    }
    say(line);
    const std::string problem = programProblem(options_.program);
    noteProgram(problem.empty() ? "ok" : "missing: " + problem);
  });
}

DecoderPool::State DecoderPool::state() {
  prepare();
  std::lock_guard<std::mutex> hold(lock_);
  return {confinement_->name(), confinement_->why(), programState_};
}

int DecoderPool::base(Lane l) const {
  switch (l) {
    case Lane::speech: return kSpeechDecoders;
    case Lane::links: return kLinkDecoders;
    case Lane::media: break;
  }
  return options_.size;
}

int DecoderPool::ceiling(Lane l) const {
  switch (l) {
    case Lane::speech: return kSpeechDecoders;
    case Lane::links: return kLinkCeiling;
    case Lane::media: break;
  }
  return ceiling_;
}

int DecoderPool::running(const LaneState& l) const {
  return static_cast<int>(l.idle.size() + l.held.size()) + l.starting;
}

int DecoderPool::heldBy(const LaneState& l, uint64_t client) const {
  return static_cast<int>(std::count_if(l.held.begin(), l.held.end(), [&](const auto& h) { return h.second.client == client; }));
}

bool DecoderPool::servesNext(Lane which, const Waiter& w) const {
  const LaneState& l = lanes_[static_cast<int>(which)];
  // No client holds every decoder a lane may run: the last one is kept for another.
  const int cap = std::max(1, ceiling(which) - 1);
  const Waiter* next = nullptr;
  int nextHeld = 0;
  for (const Waiter* c : l.waiting) {
    const int held = heldBy(l, c->ticket.client);
    if (held >= cap) continue;
    if (!next || held < nextHeld || (held == nextHeld && c->order < next->order)) {
      next = c;
      nextHeld = held;
    }
  }
  return next == &w;
}

bool DecoderPool::mayStart(Lane which, Clock::time_point now) const {
  const LaneState& l = lanes_[static_cast<int>(which)];
  const int n = running(l);
  if (n < base(which)) return true;
  if (n >= ceiling(which) || !l.idle.empty() || l.starting > 0) return false;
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

std::optional<DecoderPool::Lease> DecoderPool::acquire(const Ticket& ticket, wire::Deadline until) {
  prepare();
  bool missing;
  {
    std::lock_guard<std::mutex> hold(lock_);
    missing = programState_.starts_with("missing");
  }
  if (missing) {
    // Looked at again: it may have been installed since. Until then reads answer at once.
    const std::string problem = programProblem(options_.program);
    if (!problem.empty()) return std::nullopt;
    noteProgram("ok");
  }
  const wire::Deadline deadline = std::min(until, Clock::now() + options_.maxWait);
  const Lane which = ticket.lane;
  std::unique_lock<std::mutex> hold(lock_);
  LaneState& l = lane(which);
  Waiter me{ticket, arrivals_++};
  l.waiting.push_back(&me);
  auto leave = [&] {
    std::erase(l.waiting, &me);
    changed_.notify_all();
  };
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (servesNext(which, me)) {
      while (!l.idle.empty()) {
        std::unique_ptr<DecoderProcess> decoder = std::move(l.idle.back());
        l.idle.pop_back();
        // Ended while idle (killed from outside), or too little CPU left for this request.
        if (decoder->exited()) continue;
        if (ticket.cpu.count() > 0 &&
            decoder->cpuSeconds() + static_cast<double>(ticket.cpu.count()) + 1 >
                static_cast<double>(options_.lifetimeCpuSeconds)) {
          decoder->end();
          continue;
        }
        l.held[decoder->pid()] = Held{which, ticket.client, now + ticket.ordinary};
        leave();
        return Lease(this, std::move(decoder), which, ticket.client);
      }
      if (mayStart(which, now)) {
        ++l.starting;
        ++started_;
        leave();
        hold.unlock();
        int error = 0;
        std::unique_ptr<DecoderProcess> decoder = spawnOnOwnThread(error);
        if (!decoder && error != 0) noteProgram("unstartable: " + std::string(std::strerror(error)));
        const bool ready = decoder && decoder->awaitReady(deadline);
        if (decoder && !ready && decoder->endedBeforeReady()) noteProgram("unstartable: " + *decoder->endedBeforeReady());
        if (ready) noteProgram("ok");
        hold.lock();
        --l.starting;
        changed_.notify_all();
        if (!ready) return std::nullopt;
        l.held[decoder->pid()] = Held{which, ticket.client, Clock::now() + ticket.ordinary};
        return Lease(this, std::move(decoder), which, ticket.client);
      }
    }
    const Clock::time_point wake = std::min(deadline, nextSlow(l));
    if (wake == wire::never()) {
      changed_.wait(hold);
    } else if (changed_.wait_until(hold, wake) == std::cv_status::timeout && Clock::now() >= deadline) {
      leave();
      return std::nullopt;
    }
  }
}

void DecoderPool::giveBack(std::unique_ptr<DecoderProcess> decoder, Lane which) {
  decoder->countServed();
  if (decoder->alive() && decoder->served() >= options_.requestsPerDecoder) decoder->end();
  {
    std::lock_guard<std::mutex> hold(lock_);
    LaneState& l = lane(which);
    l.held.erase(decoder->pid());
    if (decoder->alive()) l.idle.push_back(std::move(decoder));
    changed_.notify_all();
  }
  // The thread watches the idle decoders; it learns of this one.
  wake();
}

DecoderPool::Lease::~Lease() {
  if (decoder_) pool_->giveBack(std::move(decoder_), lane_);
}

std::unique_ptr<DecoderProcess> DecoderPool::spawnOnOwnThread(int& error) {
  std::optional<Confinement> confinement;
  {
    std::lock_guard<std::mutex> hold(lock_);
    confinement = confinement_;
  }
  using Started = std::pair<std::unique_ptr<DecoderProcess>, int>;
  auto task = std::make_shared<std::packaged_task<Started()>>([program = options_.program, c = *confinement] {
    std::unique_ptr<DecoderProcess> d = DecoderProcess::spawn(program, c);
    const int why = d ? 0 : errno;
    return Started(std::move(d), why);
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
  for (;;) {
    // The idle decoders, watched for an end or a word out of turn.
    std::vector<pollfd> fds{{wake_.get(), POLLIN, 0}};
    std::vector<pid_t> pids{0};
    {
      std::lock_guard<std::mutex> hold(lock_);
      for (const LaneState& l : lanes_) {
        for (const auto& d : l.idle) {
          fds.push_back({d->socket(), POLLIN, 0});
          pids.push_back(d->pid());
        }
      }
    }
    while (::poll(fds.data(), fds.size(), -1) < 0 && errno == EINTR) {
    }
    uint64_t count;
    while (::read(wake_.get(), &count, sizeof count) > 0) {
    }
    std::vector<pid_t> spoke;
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents != 0) spoke.push_back(pids[i]);
    }
    if (!spoke.empty()) reapIdle(spoke);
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
        pollfd again{(*it)->socket(), POLLIN, 0};
        if (std::find(spoke.begin(), spoke.end(), (*it)->pid()) != spoke.end() && ::poll(&again, 1, 0) > 0) {
          gone.push_back(std::move(*it));
          it = l.idle.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (!gone.empty()) changed_.notify_all();
  }
  // Ended and reaped outside the lock (an idle decoder that speaks is out of step).
  gone.clear();
}

size_t DecoderPool::busy() const {
  std::lock_guard<std::mutex> hold(lock_);
  size_t n = 0;
  for (const LaneState& l : lanes_) n += l.held.size() + static_cast<size_t>(l.starting);
  return n;
}

uint64_t DecoderPool::started() const {
  std::lock_guard<std::mutex> hold(lock_);
  return started_;
}

std::vector<pid_t> DecoderPool::running() const {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<pid_t> pids;
  for (const LaneState& l : lanes_) {
    for (const auto& d : l.idle) pids.push_back(d->pid());
    for (const auto& [pid, h] : l.held) pids.push_back(pid);
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

}  // namespace messagesd
