#include "tests/support/file_text.h"

#include "platform/file_io.h"

namespace zelk::testing {

std::string fileText(const std::filesystem::path& file) { return readWholeFile(file).value_or("<missing>"); }

}  // namespace zelk::testing
