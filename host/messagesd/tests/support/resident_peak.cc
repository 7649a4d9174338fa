#include "tests/support/resident_peak.h"

#include <fstream>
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

}  // namespace

int64_t residentPeakRiseHere(const std::function<void()>& work) { return figure(measureHere(work)); }

int64_t residentPeakRise(const std::function<void()>& work) {
  return figure(runInChild([&work] { return measureHere(work); }));
}

}  // namespace messagesd::testing
