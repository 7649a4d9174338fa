// Feeds arbitrary bytes to the look at a JPEG's markers, from memory and through a file: both
// must agree, stop counting one past the bound, and never read outside the input.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/jpeg_markers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using messagesd::JpegLayout;
  constexpr int64_t kMaxScans = 8;
  // An exact-size copy so that a read past the end is caught.
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::optional<JpegLayout> layout = messagesd::jpegLayout(bytes, kMaxScans);
  if (layout) {
    if (layout->width <= 0 || layout->height <= 0 || layout->scans > kMaxScans + 1) __builtin_trap();
    if (layout->coefficientBytes <= 0) __builtin_trap();
  }
  const int fd = memfd_create("jpeg", MFD_CLOEXEC);
  if (fd >= 0) {
    if (write(fd, data, size) == static_cast<ssize_t>(size) && lseek(fd, 0, SEEK_SET) == 0) {
      const std::optional<JpegLayout> read = messagesd::readJpegLayout(fd, kMaxScans);
      if (read.has_value() != layout.has_value()) __builtin_trap();
      if (read && (read->scans != layout->scans || read->coefficientBytes != layout->coefficientBytes))
        __builtin_trap();
    }
    close(fd);
  }
  return 0;
}
