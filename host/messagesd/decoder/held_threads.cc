#include "decoder/held_threads.h"

#include <dav1d/dav1d.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <libde265/de265.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "decoder/sandbox.h"

// A sanitizer's runtime stands in for the thread calls itself, to know every thread: where it is
// there, its stand-ins are what the C library's calls lead to.
extern "C" int __interceptor_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)
    __attribute__((weak));
extern "C" int __interceptor_pthread_join(pthread_t, void**) __attribute__((weak));
extern "C" int __interceptor_pthread_detach(pthread_t) __attribute__((weak));

namespace messagesd {
namespace {

using Start = void* (*)(void*);

// One held thread, and the run it is lent to: lent with `start` set, running once it took it,
// done until it is joined. A detached run leaves it idle.
struct Held {
  enum class State { idle, lent, done };
  pthread_t thread{};
  State state = State::idle;
  Start start = nullptr;
  void* arg = nullptr;
  void* result = nullptr;
  bool detached = false;
};

// Static, like the lock: nothing of it is torn down while a held thread waits.
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
Held held[kMostHeldThreads];
int heldCount = 0;
size_t heldStack = 0;  // what each held thread's stack holds
std::atomic<bool> lending{false};
uint64_t ownBound = 0;
int statusFd = -1;  // /proc/self/status, opened while a descriptor could be had

// The lending lock, held for a scope: a wait in it that a cancel ends (a join is a cancellation
// point) still lets it go.
class Locked {
 public:
  Locked() { pthread_mutex_lock(&lock); }
  ~Locked() { pthread_mutex_unlock(&lock); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
};

template <typename Call>
Call next(Call interceptor, const char* name) {
  return interceptor != nullptr ? interceptor : reinterpret_cast<Call>(::dlsym(RTLD_NEXT, name));
}

int startThread(pthread_t* thread, const pthread_attr_t* attr, Start start, void* arg) {
  static const auto call = next(&__interceptor_pthread_create, "pthread_create");
  return call(thread, attr, start, arg);
}

int joinThread(pthread_t thread, void** result) {
  static const auto call = next(&__interceptor_pthread_join, "pthread_join");
  return call(thread, result);
}

int detachThread(pthread_t thread) {
  static const auto call = next(&__interceptor_pthread_detach, "pthread_detach");
  return call(thread);
}

// Runs a lent routine as the thread it stands for: cancellable as a new thread is. Should it end
// as that thread would (pthread_exit, a cancel), its joiner would wait for ever and the held thread
// be lost: the decoder ends at once instead.
void* runLent(Start start, void* arg) {
  struct EndsTheDecoder {
    bool armed = true;
    ~EndsTheDecoder() {
      if (armed) _exit(kLentThreadEndedStatus);
    }
  } unwound;
  pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr);
  pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
  void* result = start(arg);
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
  pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr);
  unwound.armed = false;
  return result;
}

void* holdAndRun(void* self) {
  // Never cancelled while it waits or holds the lock: only the routine it runs is.
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
  Held& h = *static_cast<Held*>(self);
  for (;;) {
    Start start = nullptr;
    void* arg = nullptr;
    {
      const Locked hold;
      while (h.state != Held::State::lent || h.start == nullptr) pthread_cond_wait(&changed, &lock);
      start = h.start;
      arg = h.arg;
      h.start = nullptr;
    }
    void* result = runLent(start, arg);
    const Locked hold;
    h.result = result;
    h.state = h.detached ? Held::State::idle : Held::State::done;
    pthread_cond_broadcast(&changed);
  }
  return nullptr;
}

// An idle held thread, now running start(arg); false when every one is at work.
bool lend(pthread_t* thread, Start start, void* arg, bool detached) {
  const Locked hold;
  for (int i = 0; i < heldCount; ++i) {
    Held& h = held[i];
    if (h.state != Held::State::idle) continue;
    h = Held{h.thread, Held::State::lent, start, arg, nullptr, detached};
    *thread = h.thread;
    pthread_cond_broadcast(&changed);
    return true;
  }
  return false;
}

// The held thread lent as `thread`, at work or done; none for any other thread. Under the lock.
Held* lentAs(pthread_t thread) {
  for (int i = 0; i < heldCount; ++i) {
    if (held[i].state != Held::State::idle && pthread_equal(held[i].thread, thread)) return &held[i];
  }
  return nullptr;
}

// The process's tasks now, as its /proc entry counts them; 0 when that cannot be read.
uint64_t ownTasks() {
  char text[2048];
  const ssize_t n = statusFd >= 0 ? ::pread(statusFd, text, sizeof text - 1, 0) : -1;
  if (n <= 0) return 0;
  text[n] = '\0';
  const char* threads = std::strstr(text, "\nThreads:");
  return threads != nullptr ? std::strtoull(threads + 9, nullptr, 10) : 0;
}

// Whether a stack of `bytes` (and its guard page) finds room in the address space.
bool stackFits(size_t bytes) {
  const size_t size = bytes + static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  void* at = ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (at == MAP_FAILED) return errno != ENOMEM;
  ::munmap(at, size);
  return true;
}

// Why the kernel refused a thread of `stack` bytes that no held thread could stand in for. Its own
// tasks first: a stack the C library mapped for a thread the kernel then refused is kept for the
// next, and may be what leaves too little room for another.
int refusal(size_t stack) {
  if (ownBound > 0 && ownTasks() >= ownBound) return kOwnThreadsStatus;
  if (!stackFits(stack)) return kNoStackStatus;
  return kThreadRefusedStatus;
}

}  // namespace

int holdThreads(int count, uint64_t ownTasks) {
  statusFd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  ownBound = ownTasks;
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) != 0) return 0;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_getstacksize(&attr, &heldStack);
  int holding = 0;
  {
    const Locked hold;
    while (count-- > 0 && heldCount < kMostHeldThreads) {
      Held& h = held[heldCount];
      if (startThread(&h.thread, &attr, holdAndRun, &h) != 0) break;
      ++heldCount;
    }
    holding = heldCount;
  }
  pthread_attr_destroy(&attr);
  lending = true;
  return holding;
}

}  // namespace messagesd

// Every thread a library of the program starts comes here, in place of the C library's call that
// it calls first: a held thread runs what the kernel gave no new thread for.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  using namespace messagesd;
  const int error = startThread(thread, attr, start, arg);
  if (error != EAGAIN || !lending) return error;
  int detach = PTHREAD_CREATE_JOINABLE;
  size_t stack = heldStack;
  if (attr != nullptr) {
    pthread_attr_getdetachstate(attr, &detach);
    pthread_attr_getstacksize(attr, &stack);
  }
  if (stack <= heldStack && lend(thread, start, arg, detach == PTHREAD_CREATE_DETACHED)) return 0;
  // What asked would abort, wait for ever or give up on the file: the decoder ends, saying why.
  _exit(refusal(stack));
}

extern "C" int pthread_join(pthread_t thread, void** result) {
  using namespace messagesd;
  {
    const Locked hold;
    if (Held* h = lentAs(thread)) {
      if (h->detached) return EINVAL;
      while (h->state != Held::State::done) pthread_cond_wait(&changed, &lock);
      if (result != nullptr) *result = h->result;
      h->state = Held::State::idle;
      return 0;
    }
  }
  return joinThread(thread, result);
}

extern "C" int pthread_detach(pthread_t thread) {
  using namespace messagesd;
  {
    const Locked hold;
    if (Held* h = lentAs(thread)) {
      if (h->state == Held::State::done) {
        h->state = Held::State::idle;
      } else {
        h->detached = true;
      }
      return 0;
    }
  }
  return detachThread(thread);
}

// The HEVC decoder under HEIC pictures starts a worker thread for each picture, ignores the
// kernel's refusal, and then waits for ever for the worker it never got. With none it decodes on
// the calling thread, as fast as the one worker it would hand everything to.
extern "C" de265_error de265_start_worker_threads(de265_decoder_context*, int) { return DE265_OK; }

// The AV1 decoder under AVIF pictures starts a worker for each CPU the machine has (its settings'
// default), for each tile of a grid, more than any decoder holds: it decodes on the thread that
// asks it, as the HEVC decoder does.
extern "C" int dav1d_open(Dav1dContext** context, const Dav1dSettings* settings) {
  using Open = int (*)(Dav1dContext**, const Dav1dSettings*);
  static const Open open = reinterpret_cast<Open>(::dlsym(RTLD_NEXT, "dav1d_open"));
  if (open == nullptr || settings == nullptr) return DAV1D_ERR(ENOSYS);
  Dav1dSettings fewer = *settings;
  fewer.n_threads = 1;
  fewer.max_frame_delay = 1;
  return open(context, &fewer);
}
