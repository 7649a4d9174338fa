// A fresh folder under TMPDIR (else /tmp) for one test, removed with everything in it at the end.
#pragma once

#include <filesystem>
#include <string>

namespace zelk::testing {

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  // Writes `text` to `name` (parents created) and returns its path.
  std::filesystem::path write(const std::string& name, const std::string& text) const;
  // The whole file, or "<missing>" when it cannot be read.
  static std::string read(const std::filesystem::path& file);

 private:
  std::filesystem::path path_;
};

}  // namespace zelk::testing
