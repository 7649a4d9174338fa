// AppleTime: Messages dates, signed 64-bit counts since 2001-01-01T00:00:00Z, in seconds up to
// and including 100000000000 and in nanoseconds above.
#pragma once

#include <cstdint>
#include <string>

namespace messagesd {

struct AppleTime {
  static constexpr double epoch = 978307200.0;  // 2001-01-01T00:00:00Z in Unix seconds
  static constexpr int64_t secondsLimit = 100000000000;

  // Unix seconds of a Messages date.
  static double unixSeconds(int64_t date);
  // A Messages nanosecond date of Unix seconds, truncated toward zero.
  static int64_t appleNanos(double unixSeconds);
  // "2024-05-01T12:34:56Z" of a Messages date (fraction dropped).
  static std::string iso(int64_t date);
  // The same form of Unix seconds.
  static std::string isoUnix(double unixSeconds);
  // A Messages date as nanoseconds (seconds dates scaled up), as the SQL date expression does.
  static int64_t normalized(int64_t date);
};

// The SQL form of `AppleTime::normalized` over message alias m.
inline constexpr const char* kDateExpr =
    "(CASE WHEN m.date > 100000000000 THEN m.date ELSE m.date * 1000000000 END)";

}  // namespace messagesd
