// Whole small files: read one entirely, write one entirely, or replace one so that a reader never
// sees it half-written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace zelk {

// Settings and records that the app writes itself, and text files like them: far below this.
inline constexpr uint64_t kSmallFileMaxBytes = 1 << 20;

// The bytes of a regular file of at most `maxBytes`; none, with a reason in `error` when given,
// for anything else: the system's text when it cannot be opened or read (a folder included), "not
// a regular file" for a device or a FIFO (never waited on), "larger than N bytes" past the cap.
std::optional<std::string> readWholeFile(const std::filesystem::path& file, uint64_t maxBytes,
                                         std::string* error = nullptr);

// Creates or truncates `file` and writes all of `text`; false on any error.
bool writeWholeFile(const std::filesystem::path& file, const std::string& text);

// Writes `text` to a fresh file beside `file` and renames it over `file`; false (and the fresh
// file removed) on any error.
bool replaceFile(const std::filesystem::path& file, const std::string& text);

}  // namespace zelk
