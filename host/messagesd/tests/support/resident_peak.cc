#include "tests/support/resident_peak.h"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "tests/support/fixture_db.h"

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
  // Memory the parent freed is still resident here, and reusing it would not count: hand it back.
  malloc_trim(0);
  // "5" resets the peak resident size to the present one.
  std::ofstream("/proc/self/clear_refs") << "5";
  int64_t before = statusBytes("VmRSS:");
  if (before < 0) return "error: no VmRSS";
  work();  // what it throws, runInChild hands back as "error: …"
  int64_t peak = statusBytes("VmHWM:");
  if (peak < 0) return "error: no VmHWM";
  return std::to_string(peak - before);
}

int64_t figure(const std::string& result) {
  if (result.empty() || result.starts_with("error: ")) {
    throw std::runtime_error(result.empty() ? "the measured child ended without a figure" : result.substr(7));
  }
  return std::stoll(result);
}

std::string measureTreeHere(const std::function<void()>& work) {
  const std::string own = measureHere(work);
  if (own.starts_with("error: ")) return own;
  rusage children{};
  if (::getrusage(RUSAGE_CHILDREN, &children) != 0) return "error: no getrusage";
  const double cpu = static_cast<double>(children.ru_utime.tv_sec + children.ru_stime.tv_sec) +
                     static_cast<double>(children.ru_utime.tv_usec + children.ru_stime.tv_usec) / 1e6;
  return own + " " + std::to_string(int64_t{children.ru_maxrss} * 1024) + " " + std::to_string(cpu);
}

}  // namespace

TreeCost treeCost(const std::function<void()>& work) {
  const std::string result = runInChild([&work] { return measureTreeHere(work); });
  figure(result.substr(0, result.find(' ')));  // throws what went wrong
  TreeCost cost;
  std::istringstream(result) >> cost.ownRise >> cost.childPeak >> cost.childCpuSeconds;
  return cost;
}

TreeCost decoderCost(const std::function<Reported()>& work) {
  Reported reported;
  const std::string result = runInChild([&] {
    const std::string tree = measureTreeHere([&] { reported = work(); });
    return tree + " " + std::to_string(reported.peak) + " " + std::to_string(reported.cpuSeconds);
  });
  figure(result.substr(0, result.find(' ')));  // throws what went wrong
  TreeCost cost;
  std::istringstream(result) >> cost.ownRise >> cost.childPeak >> cost.childCpuSeconds >> reported.peak >>
      reported.cpuSeconds;
  cost.childPeak = std::max(cost.childPeak, reported.peak);
  cost.childCpuSeconds = std::max(cost.childCpuSeconds, reported.cpuSeconds);
  return cost;
}

int64_t residentPeakRiseHere(const std::function<void()>& work) { return figure(measureHere(work)); }

int64_t residentPeakRise(const std::function<void()>& work) {
  return figure(runInChild([&work] { return measureHere(work); }));
}

}  // namespace messagesd::testing
