#include "tests/support/resident_peak.h"

#include <sys/wait.h>
#include <unistd.h>

#include <exception>
#include <fstream>
#include <stdexcept>
#include <string>

namespace messagesd::testing {
namespace {

// A "Vm…:" line of /proc/self/status in bytes, or -1.
int64_t statusBytes(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string word;
  while (status >> word) {
    if (word == key) {
      int64_t kib = -1;
      status >> kib;
      return kib < 0 ? -1 : kib * 1024;
    }
    status.ignore(4096, '\n');
  }
  return -1;
}

std::string measureHere(const std::function<void()>& work) {
  // "5" resets the peak resident size to the present one.
  std::ofstream("/proc/self/clear_refs") << "5";
  int64_t before = statusBytes("VmRSS:");
  if (before < 0) return "error: no VmRSS";
  try {
    work();
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  } catch (...) {
    return "error: unknown";
  }
  int64_t peak = statusBytes("VmHWM:");
  if (peak < 0) return "error: no VmHWM";
  return std::to_string(peak - before);
}

}  // namespace

int64_t residentPeakRise(const std::function<void()>& work) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    ::close(fds[0]);
    std::string out = measureHere(work);
    size_t done = 0;
    while (done < out.size()) {
      ssize_t n = write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    _exit(0);
  }
  ::close(fds[1]);
  std::string result;
  char buf[256];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    result.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (result.empty() || result.starts_with("error: ")) {
    throw std::runtime_error(result.empty() ? "the measured child ended without a figure" : result.substr(7));
  }
  return std::stoll(result);
}

}  // namespace messagesd::testing
