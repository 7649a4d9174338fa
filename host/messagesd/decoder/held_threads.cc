#include "decoder/held_threads.h"

#include <dav1d/dav1d.h>
#include <dlfcn.h>
#include <libde265/de265.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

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

void* holdAndRun(void* self) {
  Held& h = *static_cast<Held*>(self);
  pthread_mutex_lock(&lock);
  for (;;) {
    while (h.state != Held::State::lent || h.start == nullptr) pthread_cond_wait(&changed, &lock);
    const Start start = h.start;
    void* arg = h.arg;
    h.start = nullptr;
    pthread_mutex_unlock(&lock);
    void* result = start(arg);
    pthread_mutex_lock(&lock);
    h.result = result;
    h.state = h.detached ? Held::State::idle : Held::State::done;
    pthread_cond_broadcast(&changed);
  }
  return nullptr;
}

// An idle held thread, now running start(arg); false when every one is at work.
bool lend(pthread_t* thread, Start start, void* arg, bool detached) {
  pthread_mutex_lock(&lock);
  bool found = false;
  for (int i = 0; i < heldCount && !found; ++i) {
    Held& h = held[i];
    if (h.state != Held::State::idle) continue;
    h = Held{h.thread, Held::State::lent, start, arg, nullptr, detached};
    *thread = h.thread;
    found = true;
  }
  if (found) pthread_cond_broadcast(&changed);
  pthread_mutex_unlock(&lock);
  return found;
}

// The held thread lent as `thread`, at work or done; none for any other thread. Under the lock.
Held* lentAs(pthread_t thread) {
  for (int i = 0; i < heldCount; ++i) {
    if (held[i].state != Held::State::idle && pthread_equal(held[i].thread, thread)) return &held[i];
  }
  return nullptr;
}

}  // namespace

int holdThreads(int count) {
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) != 0) return 0;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_mutex_lock(&lock);
  pthread_attr_getstacksize(&attr, &heldStack);
  while (count-- > 0 && heldCount < kMostHeldThreads) {
    Held& h = held[heldCount];
    if (startThread(&h.thread, &attr, holdAndRun, &h) != 0) break;
    ++heldCount;
  }
  const int holding = heldCount;
  pthread_mutex_unlock(&lock);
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
  size_t stack = 0;
  if (attr != nullptr) {
    pthread_attr_getdetachstate(attr, &detach);
    pthread_attr_getstacksize(attr, &stack);
  }
  if (stack <= heldStack && lend(thread, start, arg, detach == PTHREAD_CREATE_DETACHED)) return 0;
  // What asked would abort, wait for ever or give up on the file: the server reads it again.
  _exit(kThreadRefusedStatus);
}

extern "C" int pthread_join(pthread_t thread, void** result) {
  using namespace messagesd;
  pthread_mutex_lock(&lock);
  if (Held* h = lentAs(thread)) {
    const bool joinable = !h->detached;
    while (joinable && h->state != Held::State::done) pthread_cond_wait(&changed, &lock);
    if (joinable) {
      if (result != nullptr) *result = h->result;
      h->state = Held::State::idle;
    }
    pthread_mutex_unlock(&lock);
    return joinable ? 0 : EINVAL;
  }
  pthread_mutex_unlock(&lock);
  return joinThread(thread, result);
}

extern "C" int pthread_detach(pthread_t thread) {
  using namespace messagesd;
  pthread_mutex_lock(&lock);
  if (Held* h = lentAs(thread)) {
    if (h->state == Held::State::done) {
      h->state = Held::State::idle;
    } else {
      h->detached = true;
    }
    pthread_mutex_unlock(&lock);
    return 0;
  }
  pthread_mutex_unlock(&lock);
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
