// runChild starts a program with an argument vector (no shell), inherits standard input and
// drains its standard output and standard error while it runs, so a child that writes a lot
// can never stall on a full pipe. A child still running at the deadline is asked to terminate
// (its whole process group), killed after a grace period, and always reaped.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace messagesd {

struct ChildOptions {
  std::chrono::milliseconds deadline{45000};
  // How often the child's state is looked at while its pipes are quiet.
  std::chrono::milliseconds checkInterval{50};
  // Time between SIGTERM and SIGKILL for a child past its deadline.
  std::chrono::milliseconds killGrace{1000};
  // Bytes kept of each stream; the rest is read and dropped.
  size_t maxCapture = 1 << 20;
};

struct ChildResult {
  bool timedOut = false;
  bool signaled = false;
  // The exit code, or the signal number when `signaled`; meaningless when `timedOut`.
  int status = 0;
  std::string out;
  std::string err;
};

// Throws std::system_error when the program cannot be started.
ChildResult runChild(const std::string& program, const std::vector<std::string>& args,
                     const ChildOptions& options = {});

}  // namespace messagesd
