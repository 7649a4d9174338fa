#include "tests/support/mapped_test_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace lumend::testing {

MappedTestFile::MappedTestFile(size_t bytes, std::span<const uint8_t> content) : size_(bytes) {
  std::string path = "/tmp/lumend-mapped-XXXXXX";
  fd_ = ::mkstemp(path.data());
  if (fd_ < 0) return;
  ::unlink(path.c_str());
  const size_t n = std::min(content.size(), bytes);
  if (::ftruncate(fd_, static_cast<off_t>(bytes)) != 0 ||
      ::pwrite(fd_, content.data(), n, 0) != static_cast<ssize_t>(n)) {
    return;
  }
  void* base = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (base != MAP_FAILED) base_ = static_cast<uint8_t*>(base);
}

MappedTestFile::~MappedTestFile() {
  if (base_) ::munmap(base_, size_);
  if (fd_ >= 0) ::close(fd_);
}

bool MappedTestFile::truncate(off_t length) { return ::ftruncate(fd_, length) == 0; }

GuardedTestFile::GuardedTestFile(std::span<const uint8_t> content) : file_(content.size(), content) {
  if (file_.base()) guard_ = TruncationGuard::guard(file_.base(), file_.size());
}

SourceFrame GuardedTestFile::frame(int width, int height, uint64_t ptsUs) const {
  return SourceFrame{file_.base(), width, height, width * 4, false, ptsUs, true, guard_.get()};
}

}  // namespace lumend::testing
