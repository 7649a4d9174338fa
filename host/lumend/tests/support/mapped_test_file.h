// A real file in the temporary folder, mapped shared as the frame file is, that a test can
// cut short under the mapping the way another process would. The file has no name: it is
// unlinked at once and reached through the descriptor kept here.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "core/source_frame.h"
#include "platform/truncation_guard.h"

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

// A MappedTestFile holding `content`, its mapping guarded as the frame file's is; the guard goes
// before the mapping.
class GuardedTestFile {
 public:
  explicit GuardedTestFile(std::span<const uint8_t> content);

  // False when the file could not be made, mapped or guarded.
  bool ready() const { return guard_ != nullptr; }
  uint8_t* base() const { return file_.base(); }
  size_t size() const { return file_.size(); }
  const TruncationGuard& guard() const { return *guard_; }
  bool truncate(off_t length) { return file_.truncate(length); }
  // The mapping as a persistent frame of width × height, whose reads the guard watches.
  SourceFrame frame(int width, int height, uint64_t ptsUs) const;

 private:
  MappedTestFile file_;
  std::unique_ptr<TruncationGuard> guard_;
};

}  // namespace lumend::testing
