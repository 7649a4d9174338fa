#include "platform/cpu_count.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace lumend {

int usableCpuCount() {
  // A machine of more than 1024 CPUs has a mask this set cannot hold; it gets the
  // machine's count.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    if (const int count = CPU_COUNT(&set); count > 0) return count;
  }
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace lumend
