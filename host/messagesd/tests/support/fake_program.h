// Scratch folders and fake executables for tests: a ScratchDir is a fresh folder under the
// temporary folder, removed with everything in it when it goes; writeScript puts an
// executable shell script into it.
#pragma once

#include <string>
#include <vector>

namespace messagesd::testing {

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes `body` after a "#!/bin/sh" line to `path` with mode 0755.
void writeScript(const std::string& path, const std::string& body);
void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);
// The lines of a file, without their line ends.
std::vector<std::string> readLines(const std::string& path);

}  // namespace messagesd::testing
