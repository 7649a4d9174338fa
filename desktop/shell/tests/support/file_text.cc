#include "tests/support/file_text.h"

#include <limits>

#include "platform/file_io.h"

namespace zelk::testing {

std::string fileText(const std::filesystem::path& file) {
  return readWholeFile(file, std::numeric_limits<uint64_t>::max()).value_or("<missing>");
}

}  // namespace zelk::testing
