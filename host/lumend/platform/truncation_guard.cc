#include "platform/truncation_guard.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>

namespace lumend {
namespace {

enum SlotState : int { kFree, kClaimed, kLive };

// One guarded range. The handler reads it without a lock, so every field is a lock-free
// atomic; `begin` and `size` are only written while the slot is claimed, not live.
struct Slot {
  std::atomic<int> state{kFree};
  std::atomic<uintptr_t> begin{0};
  std::atomic<size_t> size{0};
  std::atomic<bool> failed{false};
};
static_assert(std::atomic<int>::is_always_lock_free &&
              std::atomic<uintptr_t>::is_always_lock_free &&
              std::atomic<size_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

Slot slots[kGuardedMappings];
// The disposition before the first guard; written once, before the handler is installed.
struct sigaction previous;

// A fault of an instruction, which comes again when the instruction is retried.
bool retried(int code) {
  return code == BUS_ADRALN || code == BUS_ADRERR || code == BUS_OBJERR || code == BUS_MCEERR_AR;
}

void onSigbus(int, siginfo_t* info, void*) {
  const int savedErrno = errno;
  // A read of a page that lies past the end of its file; other causes are not ours.
  if (info->si_code == BUS_ADRERR) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(info->si_addr);
    for (Slot& slot : slots) {
      if (slot.state.load() != kLive) continue;
      const uintptr_t begin = slot.begin.load();
      const size_t size = slot.size.load();
      if (at < begin || at - begin >= size) continue;
      // The flag goes first, so a reader on another thread that finds the zero pages
      // finds it set when it checks after its reads.
      slot.failed.store(true);
      // Straight to the kernel: swapping the pages under readers on other threads writes
      // nothing they could race with, but ThreadSanitizer takes mmap for a write.
      const long zeros = ::syscall(SYS_mmap, begin, size, PROT_READ | PROT_WRITE,
                                   MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      errno = savedErrno;
      if (zeros != -1) return;  // the read is retried and finds zeros
      break;
    }
  }
  // Not a guarded read (or no memory for the zero pages): the previous disposition takes
  // it, from the fault itself when that comes again, else from the signal sent again.
  ::sigaction(SIGBUS, &previous, nullptr);
  if (!retried(info->si_code)) ::raise(SIGBUS);
  errno = savedErrno;
}

void installHandler() {
  struct sigaction action {};
  action.sa_sigaction = onSigbus;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGBUS, &action, &previous);
}

}  // namespace

std::unique_ptr<TruncationGuard> TruncationGuard::guard(void* base, size_t size) {
  static std::once_flag installed;
  std::call_once(installed, installHandler);
  for (int i = 0; i < kGuardedMappings; ++i) {
    Slot& slot = slots[i];
    int expected = kFree;
    if (!slot.state.compare_exchange_strong(expected, kClaimed)) continue;
    slot.begin.store(reinterpret_cast<uintptr_t>(base));
    slot.size.store(size);
    slot.failed.store(false);
    slot.state.store(kLive);
    return std::unique_ptr<TruncationGuard>(new TruncationGuard(i));
  }
  return nullptr;
}

TruncationGuard::~TruncationGuard() { slots[slot_].state.store(kFree); }

bool TruncationGuard::failed() const { return slots[slot_].failed.load(); }

}  // namespace lumend
