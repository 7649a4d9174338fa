// Reads of a shared file mapping whose file another process may cut short. A read of a page
// past the file's end raises SIGBUS, which would end the process. While a guard exists, such
// a fault inside its range maps zero pages over the whole range instead, so that read and
// every later one find zeros, and marks the guard failed. Readers check `failed()` after
// their reads: once it is set, what they read is not the file's content. The range never
// shows the file again; its owner stops using it.
//
// A SIGBUS anywhere else puts back the disposition that was there before the first guard and
// is delivered to it again, so real faults still end the process as they would have. The
// handler takes no lock and allocates nothing: the guarded ranges sit in a fixed table of
// atomics.
#pragma once

#include <cstddef>
#include <memory>

namespace lumend {

// How many ranges can be guarded at once.
inline constexpr int kGuardedMappings = 8;

class TruncationGuard {
 public:
  // Guards [base, base + size), the whole of one shared mapping; null when the table is
  // full. The guard must go before the mapping is unmapped.
  static std::unique_ptr<TruncationGuard> guard(void* base, size_t size);
  ~TruncationGuard();
  TruncationGuard(const TruncationGuard&) = delete;
  TruncationGuard& operator=(const TruncationGuard&) = delete;

  // A read of the range found the file short; stays set.
  bool failed() const;

 private:
  explicit TruncationGuard(int slot) : slot_(slot) {}

  const int slot_;
};

}  // namespace lumend
