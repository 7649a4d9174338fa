#include "store/apple_time.h"

#include <climits>
#include <cmath>
#include <ctime>

namespace messagesd {

double AppleTime::unixSeconds(int64_t date) {
  double v = date <= secondsLimit ? static_cast<double>(date) : static_cast<double>(date) / 1e9;
  return v + epoch;
}

int64_t AppleTime::appleNanos(double seconds) {
  return static_cast<int64_t>(std::trunc((seconds - epoch) * 1e9));
}

std::string AppleTime::isoUnix(double seconds) {
  // Far outside any calendar the formatter can write: treat as the Unix epoch.
  if (!std::isfinite(seconds) || std::fabs(seconds) > 1e15) seconds = 0;
  time_t t = static_cast<time_t>(std::floor(seconds));
  struct tm tm;
  char buf[64];
  if (!gmtime_r(&t, &tm) || std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0) return "";
  return buf;
}

std::string AppleTime::iso(int64_t date) {
  // Whole seconds in integers: a double cannot hold a nanosecond date exactly.
  int64_t seconds = date <= secondsLimit ? date : date / 1000000000;
  return isoUnix(static_cast<double>(seconds) + epoch);
}

int64_t AppleTime::normalized(int64_t date) {
  if (date > secondsLimit) return date;
  int64_t out;
  if (__builtin_mul_overflow(date, int64_t{1000000000}, &out)) return date < 0 ? INT64_MIN : INT64_MAX;
  return out;
}

}  // namespace messagesd
