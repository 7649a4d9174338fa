// Memory of a running program and its web content processes, as the kernel counts it: the peak
// resident size of each process over its life, so a test compares whole runs of the program.
#pragma once

#include <sys/types.h>

#include <optional>

namespace zelk::testing {

// The peak resident size (VmHWM) of the process, in KiB; none when it cannot be read.
std::optional<long> residentPeakKiB(pid_t pid);

// The largest peak among the program's web content processes (its children named
// WebKitWebProcess), in KiB; none when it has none.
std::optional<long> webProcessPeakKiB(pid_t program);

}  // namespace zelk::testing
