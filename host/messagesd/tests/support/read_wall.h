// A wall around what a process may read, for tests that must show code opens no file by name:
// once raised (Landlock), the process and its children may read files, list folders and run
// programs only beneath the paths given, for good. Only opening is checked: a descriptor open
// before the wall reads on.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace messagesd::testing {

// Why this kernel cannot raise the wall; none when it can.
std::optional<std::string> readWallUnavailable();

// Raises the wall around this process, `readable` left open (paths that do not exist are passed
// over); what went wrong when it could not be raised.
std::optional<std::string> raiseReadWall(const std::vector<std::string>& readable);

}  // namespace messagesd::testing
