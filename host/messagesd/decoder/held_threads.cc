#include "decoder/held_threads.h"

#include <dlfcn.h>
#include <glib.h>
#include <libde265/de265.h>

namespace messagesd {
namespace {

// One held thread, and what it is lent to run. Static, like the lock: nothing of it is torn down
// while a held thread waits.
struct Held {
  GThread* thread = nullptr;
  GThreadFunc func = nullptr;
  gpointer data = nullptr;
  bool idle = false;
};

GMutex lock;
GCond lent;
Held held[kMostHeldThreads];
int heldCount = 0;

gpointer holdAndRun(gpointer self) {
  Held& h = *static_cast<Held*>(self);
  g_mutex_lock(&lock);
  for (;;) {
    while (h.func == nullptr) g_cond_wait(&lent, &lock);
    const GThreadFunc func = h.func;
    gpointer data = h.data;
    g_mutex_unlock(&lock);
    func(data);
    g_mutex_lock(&lock);
    h.func = nullptr;
    h.data = nullptr;
    h.idle = true;
  }
  return nullptr;
}

// An idle held thread, now running func(data); none when every one is lent.
GThread* lend(GThreadFunc func, gpointer data) {
  g_mutex_lock(&lock);
  GThread* thread = nullptr;
  for (int i = 0; i < heldCount && thread == nullptr; ++i) {
    if (!held[i].idle) continue;
    held[i].idle = false;
    held[i].func = func;
    held[i].data = data;
    thread = g_thread_ref(held[i].thread);  // libvips keeps a reference of its own
  }
  if (thread != nullptr) g_cond_broadcast(&lent);
  g_mutex_unlock(&lock);
  return thread;
}

}  // namespace

int holdThreads(int count) {
  g_mutex_lock(&lock);
  while (count-- > 0 && heldCount < kMostHeldThreads) {
    Held& h = held[heldCount];
    h.idle = true;
    h.thread = g_thread_try_new("held", holdAndRun, &h, nullptr);
    if (h.thread == nullptr) break;
    ++heldCount;
  }
  const int holding = heldCount;
  g_mutex_unlock(&lock);
  return holding;
}

}  // namespace messagesd

// libvips starts every thread of its own here: a held thread runs what the kernel gave no new
// thread for. Defined in the program, it stands in for libvips' own, which it calls first.
extern "C" GThread* vips_g_thread_new(const char* domain, GThreadFunc func, gpointer data) {
  using Start = GThread* (*)(const char*, GThreadFunc, gpointer);
  static const Start start = reinterpret_cast<Start>(::dlsym(RTLD_NEXT, "vips_g_thread_new"));
  if (GThread* thread = start != nullptr ? start(domain, func, data) : nullptr) return thread;
  return messagesd::lend(func, data);
}

// The HEVC decoder under HEIC pictures starts a worker thread for each picture, ignores the
// kernel's refusal, and then waits for ever for the worker it never got. With none it decodes on
// the calling thread, as fast as the one worker it would hand everything to.
extern "C" de265_error de265_start_worker_threads(de265_decoder_context*, int) { return DE265_OK; }
