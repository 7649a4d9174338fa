// The whole of a file as text, for comparing what the code under test wrote.
#pragma once

#include <filesystem>
#include <string>

namespace zelk::testing {

// The file's bytes, or "<missing>" when it cannot be read.
std::string fileText(const std::filesystem::path& file);

}  // namespace zelk::testing
