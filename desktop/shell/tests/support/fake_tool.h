// A fake executable whose behaviour is a shell-script body: it records its arguments (one per
// line), may save its standard input, then runs the body the test gives it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "recording_program.h"

namespace zelk::testing {

class FakeTool {
 public:
  // Writes an executable `name` in `dir` that records its arguments and then runs `body` (sh
  // syntax); the body may save its standard input with `cat > "$input"`.
  FakeTool(const std::filesystem::path& dir, const std::string& name, const std::string& body);
  const std::string& path() const { return path_; }
  // The arguments of the last run (without the program), empty when it never ran.
  std::vector<std::string> args() const;
  bool ran() const;
  // What the last run read on its standard input.
  std::string input() const;

 private:
  std::string path_, argsFile_, inputFile_;
};

}  // namespace zelk::testing
