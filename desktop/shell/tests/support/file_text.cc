#include "tests/support/file_text.h"

#include <fstream>
#include <iterator>

namespace zelk::testing {

std::string fileText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return "<missing>";
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace zelk::testing
