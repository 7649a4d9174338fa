// Release versions as the update feed announces them: MAJOR.MINOR.PATCH with an optional
// pre-release ("-beta.1") and build part ("+7"), leading "v"s allowed. Ordered by semantic-version
// precedence: a pre-release comes before its release, the build part does not count.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::updates {

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated pre-release identifiers

  static std::optional<SemVer> parse(std::string_view text);
};

// <0, 0 or >0 as `a` comes before, equals or comes after `b`.
int compare(const SemVer& a, const SemVer& b);

}  // namespace zelk::updates
