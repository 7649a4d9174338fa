// Fake executables and small file functions for tests: writeScript writes an executable shell
// script (put it in a TempDir, fixture_db.h).
#pragma once

#include <string>
#include <vector>

namespace messagesd::testing {

// Writes `body` after a "#!/bin/sh" line to `path` with mode 0755.
void writeScript(const std::string& path, const std::string& body);
void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);
// The lines of a file, without their line ends.
std::vector<std::string> readLines(const std::string& path);

}  // namespace messagesd::testing
