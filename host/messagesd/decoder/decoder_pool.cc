#include "decoder/decoder_pool.h"

#include <unistd.h>
#include <sched.h>

#include <algorithm>
#include <future>

#include "base/thread_name.h"

namespace messagesd {
namespace {

// Waits on `cv` until `deadline`; a deadline that never comes waits without a time, which
// wait_until cannot do with the clock's largest time.
bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& hold, wire::Deadline deadline) {
  if (deadline == wire::never()) {
    cv.wait(hold);
    return true;
  }
  return cv.wait_until(hold, deadline) == std::cv_status::no_timeout;
}

}  // namespace

int DecoderPool::defaultSize() {
  cpu_set_t set;
  CPU_ZERO(&set);
  const int cpus = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 2;
  return std::clamp(cpus / 2, 2, 4);
}

DecoderPool::DecoderPool(Options options) : options_(std::move(options)), owner_(::getpid()) {
  spawner_ = std::thread([this] { spawnLoop(); });
}

DecoderPool::~DecoderPool() {
  if (owner_ != ::getpid()) {
    // A forked copy: the thread is not here to join; the decoders, the original's, are let be.
    spawner_.detach();
    return;
  }
  {
    std::lock_guard<std::mutex> hold(spawnLock_);
    stopping_ = true;
  }
  spawnWanted_.notify_all();
  spawner_.join();
  std::lock_guard<std::mutex> hold(lock_);
  idle_.clear();  // each ends its decoder
}

void DecoderPool::spawnLoop() {
  nameThisThread("decoders");
  std::unique_lock<std::mutex> hold(spawnLock_);
  for (;;) {
    spawnWanted_.wait(hold, [&] { return stopping_ || !spawns_.empty(); });
    if (spawns_.empty()) return;  // stopping, with nothing left to start
    std::function<void()> spawn = std::move(spawns_.front());
    spawns_.pop_front();
    hold.unlock();
    spawn();
    hold.lock();
  }
}

std::unique_ptr<DecoderProcess> DecoderPool::spawnOnOwnThread() {
  auto task = std::make_shared<std::packaged_task<std::unique_ptr<DecoderProcess>()>>(
      [program = options_.program] { return DecoderProcess::spawn(program); });
  std::future<std::unique_ptr<DecoderProcess>> started = task->get_future();
  {
    std::lock_guard<std::mutex> hold(spawnLock_);
    if (stopping_) return nullptr;
    spawns_.emplace_back([task] { (*task)(); });
  }
  spawnWanted_.notify_one();
  // A spawn returns as soon as the program runs, so this wait is short.
  return started.get();
}

std::optional<DecoderPool::Lease> DecoderPool::acquire(wire::Deadline deadline) {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    while (!idle_.empty()) {
      std::unique_ptr<DecoderProcess> decoder = std::move(idle_.back());
      idle_.pop_back();
      if (decoder->exited()) {  // ended while idle: killed from outside
        running_.erase(decoder->pid());
        continue;
      }
      return Lease(this, std::move(decoder));
    }
    if (static_cast<int>(running_.size()) + starting_ < options_.size) {
      ++starting_;
      hold.unlock();
      std::unique_ptr<DecoderProcess> decoder = spawnOnOwnThread();
      const pid_t pid = decoder ? decoder->pid() : -1;
      hold.lock();
      --starting_;
      if (decoder) running_.insert(pid);
      hold.unlock();
      if (decoder && decoder->awaitReady(deadline)) return Lease(this, std::move(decoder));
      hold.lock();
      running_.erase(pid);
      freed_.notify_one();
      return std::nullopt;
    }
    if (!waitUntil(freed_, hold, deadline)) return std::nullopt;
  }
}

void DecoderPool::giveBack(std::unique_ptr<DecoderProcess> decoder) {
  const pid_t pid = decoder->pid();
  decoder->countServed();
  if (decoder->alive() && decoder->served() >= options_.requestsPerDecoder) decoder->end();
  std::lock_guard<std::mutex> hold(lock_);
  if (decoder->alive()) {
    idle_.push_back(std::move(decoder));
  } else {
    running_.erase(pid);
  }
  freed_.notify_one();
}

DecoderPool::Lease::~Lease() {
  if (decoder_) pool_->giveBack(std::move(decoder_));
}

size_t DecoderPool::busy() const {
  std::lock_guard<std::mutex> hold(lock_);
  return running_.size() - idle_.size();
}

std::vector<pid_t> DecoderPool::running() const {
  std::lock_guard<std::mutex> hold(lock_);
  return {running_.begin(), running_.end()};
}

}  // namespace messagesd
