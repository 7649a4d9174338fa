// A fake executable that records each run's arguments and answers as told (exit status, standard
// output).
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "eventually.h"
#include "scratch_folder.h"

namespace zelk::testing {

// A shell script at <folder>/<name> that appends one line per run to its log (the arguments
// after argv[0], each followed by "\x1f"), prints `output` and exits with `status`.
class RecordingProgram {
 public:
  RecordingProgram(const std::filesystem::path& folder, const std::string& name, int status = 0,
                   const std::string& output = "");

  const std::filesystem::path& path() const { return path_; }
  // The runs recorded so far (complete lines only), each as its argument list.
  std::vector<std::vector<std::string>> calls() const;
  // Waits until at least `count` runs are recorded or `limit` passes; the runs seen.
  std::vector<std::vector<std::string>> waitForCalls(size_t count,
                                                     std::chrono::milliseconds limit = kPatience) const;

 private:
  std::filesystem::path path_, log_;
};

}  // namespace zelk::testing
