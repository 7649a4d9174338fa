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

// Opens a regular file for reading without waiting on what stands in its place: a FIFO or a device
// is refused at once with "not a regular file", a folder with the system's text for EISDIR, and a
// failed open with the system's text. The descriptor (close-on-exec, reads blocking as usual) is
// the caller's to close, with the size the file reports in `size` when given; -1 on failure, with
// the reason in `error` when given.
int openRegularFile(const std::filesystem::path& file, uint64_t* size = nullptr, std::string* error = nullptr);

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
