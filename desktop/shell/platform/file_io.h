// Whole small files: read one entirely, write one entirely, or replace one so that a reader never
// sees it half-written.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zelk {

// The file's bytes; none when it cannot be opened or read (a folder included), with the system's
// error text in `error` when given.
std::optional<std::string> readWholeFile(const std::filesystem::path& file, std::string* error = nullptr);

// Creates or truncates `file` and writes all of `text`; false on any error.
bool writeWholeFile(const std::filesystem::path& file, const std::string& text);

// Writes `text` to a fresh file beside `file` and renames it over `file`; false (and the fresh
// file removed) on any error.
bool replaceFile(const std::filesystem::path& file, const std::string& text);

}  // namespace zelk
