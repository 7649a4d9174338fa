// A recursive copy of a folder that keeps what an app bundle relies on: symbolic links stay links
// (never followed), and files and folders keep their permission bits. Used for the backup before an
// install and for putting the backup back.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zelk::updates {

// Copies `from` (a folder) to `to`, making missing parents of `to`. When `to` already exists as a
// folder the copy merges into it, replacing files of the same name. Returns the first error as a
// text, or none.
std::optional<std::string> copyTree(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace zelk::updates
