// A process id that names no process any more: that of a child that has ended and been reaped,
// standing in for a run that was killed or crashed.
#pragma once

#include <sys/types.h>

namespace zelk::testing {

// 0 when no child could be started.
pid_t endedProcessId();

}  // namespace zelk::testing
