// A real file in the temporary folder, mapped shared as the frame file is, that a test can
// cut short under the mapping the way another process would. The file has no name: it is
// unlinked at once and reached through the descriptor kept here.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace lumend::testing {

class MappedTestFile {
 public:
  // A file of `bytes` bytes holding `content` at its start (the rest zeros), mapped whole.
  explicit MappedTestFile(size_t bytes, std::span<const uint8_t> content = {});
  ~MappedTestFile();
  MappedTestFile(const MappedTestFile&) = delete;
  MappedTestFile& operator=(const MappedTestFile&) = delete;

  // Null when the file could not be made or mapped.
  uint8_t* base() const { return base_; }
  size_t size() const { return size_; }
  // Sets the file's length; the mapping keeps its size. False when it fails.
  bool truncate(off_t length);

 private:
  int fd_ = -1;
  size_t size_;
  uint8_t* base_ = nullptr;
};

}  // namespace lumend::testing
