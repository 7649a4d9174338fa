// How many CPUs this thread may run on: those of its affinity mask, which taskset, a CPU set
// of a container or a scheduler may have narrowed to fewer than the machine has. Thread
// counts are sized from this, so that a process pinned to a few cores does not run a
// machine's worth of threads on them.
#pragma once

namespace lumend {

// The CPUs in the calling thread's affinity mask; the machine's count when the mask cannot
// be read; never below 1. Read afresh on every call: the mask may change while running.
int usableCpuCount();

}  // namespace lumend
