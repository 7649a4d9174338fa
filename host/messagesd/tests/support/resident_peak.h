// How much memory a piece of work takes at its peak, measured from outside the allocator: the
// work runs in a forked child whose peak resident size is reset first, so the figure covers
// every copy made (by SQLite, ICU or the code itself) and nothing the test process did before.
#pragma once

#include <cstdint>
#include <functional>

namespace messagesd::testing {

// Bytes by which the child's peak resident size rose above its size when `work` began. Throws
// std::runtime_error when the child could not be measured or `work` threw (with its message).
int64_t residentPeakRise(const std::function<void()>& work);

// What a piece of work took in the process that ran it and in the processes it started
// (decoders): the rise of its own peak resident size, the largest peak of any process it started
// and the CPU seconds they used. Those count once reaped: `work` must end what it starts.
struct TreeCost {
  int64_t ownRise = 0;
  int64_t childPeak = 0;
  double childCpuSeconds = 0;
};
TreeCost treeCost(const std::function<void()>& work);
// What the decoders of a piece of work spent as their zygotes told it (DecoderPool::finish): the
// kernel counts only children a process reaps itself, and a decoder in namespaces ends below a
// sandbox that passes nothing on.
struct Reported {
  int64_t peak = 0;
  double cpuSeconds = 0;
};
// treeCost for work that says what its decoders spent: of each child figure, the larger counts.
TreeCost decoderCost(const std::function<Reported()>& work);
// The same, measured in this process: for work through a library that runs threads of its own
// (libvips), which a forked child cannot use, since the parent's threads may hold its locks.
// Only this thread may be busy meanwhile.
int64_t residentPeakRiseHere(const std::function<void()>& work);

}  // namespace messagesd::testing
