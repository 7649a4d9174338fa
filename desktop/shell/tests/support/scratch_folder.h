// A fresh folder under the temporary folder for one test, removed with everything in it at the end;
// and small helpers to put files and executable scripts into it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace zelk::testing {

class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  // Writes `bytes` to `name` (parents made) and answers its path.
  std::filesystem::path write(const std::string& name, const std::string& bytes) const;
  // Writes an executable /bin/sh script with `body` after the "#!/bin/sh" line.
  std::filesystem::path script(const std::string& name, const std::string& body) const;
  // A file of `size` zero bytes that takes no disk space (a hole made with ftruncate).
  std::filesystem::path sparse(const std::string& name, uint64_t size) const;
  // A named pipe that nobody writes to.
  std::filesystem::path fifo(const std::string& name) const;

 private:
  std::filesystem::path path_;
};

// The whole content of a file, empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);

}  // namespace zelk::testing
