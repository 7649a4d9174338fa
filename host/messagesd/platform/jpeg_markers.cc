#include "platform/jpeg_markers.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

namespace messagesd {
namespace {

constexpr int kEnd = -1;

class FdBytes {
 public:
  explicit FdBytes(int fd) : fd_(fd) {}
  int next() {
    if (at_ == size_ && !fill()) return kEnd;
    return buf_[at_++];
  }
  // Moves just past the next 0xFF; false when the file ends first.
  bool passFF() {
    for (;;) {
      if (at_ == size_ && !fill()) return false;
      const void* ff = std::memchr(buf_.data() + at_, 0xFF, size_ - at_);
      if (ff != nullptr) {
        at_ = static_cast<size_t>(static_cast<const unsigned char*>(ff) - buf_.data()) + 1;
        return true;
      }
      at_ = size_;
    }
  }

 private:
  bool fill() {
    for (;;) {
      const ssize_t n = ::pread(fd_, buf_.data(), buf_.size(), offset_);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;  // a read error ends the file here, as a short file would
      offset_ += n;
      at_ = 0;
      size_ = static_cast<size_t>(n);
      return true;
    }
  }

  int fd_;
  off_t offset_ = 0;
  std::vector<unsigned char> buf_ = std::vector<unsigned char>(size_t{1} << 16);
  size_t at_ = 0;
  size_t size_ = 0;
};

class MemoryBytes {
 public:
  explicit MemoryBytes(std::string_view b) : b_(b) {}
  int next() { return at_ < b_.size() ? static_cast<unsigned char>(b_[at_++]) : kEnd; }
  bool passFF() {
    const size_t ff = b_.find('\xFF', at_);
    at_ = ff == std::string_view::npos ? b_.size() : ff + 1;
    return ff != std::string_view::npos;
  }

 private:
  std::string_view b_;
  size_t at_ = 0;
};

bool isFrame(int m) { return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC; }
bool isProgressive(int m) { return m == 0xC2 || m == 0xC6 || m == 0xCA || m == 0xCE; }
bool isRestart(int m) { return m >= 0xD0 && m <= 0xD7; }

// The frame header's fields; false where libjpeg would refuse them.
bool readFrame(const std::vector<unsigned char>& p, JpegLayout& layout) {
  if (p.size() < 6) return false;
  layout.height = p[1] << 8 | p[2];
  layout.width = p[3] << 8 | p[4];
  const size_t n = p[5];
  if (layout.width == 0 || layout.height == 0 || n == 0 || n > 10 || p.size() != 6 + 3 * n) return false;
  int hmax = 1, vmax = 1;
  for (size_t i = 0; i < n; ++i) {
    const int h = p[7 + 3 * i] >> 4, v = p[7 + 3 * i] & 0x0f;
    if (h < 1 || h > 4 || v < 1 || v > 4) return false;
    hmax = std::max(hmax, h);
    vmax = std::max(vmax, v);
  }
  // As libjpeg sizes its whole-image coefficient arrays: each component's blocks, rounded up to
  // whole units of its sampling factors, 64 two-byte coefficients a block.
  auto roundUp = [](int64_t a, int64_t b) { return (a + b - 1) / b * b; };
  for (size_t i = 0; i < n; ++i) {
    const int h = p[7 + 3 * i] >> 4, v = p[7 + 3 * i] & 0x0f;
    const int64_t across = (int64_t{layout.width} * h + 8 * hmax - 1) / (8 * hmax);
    const int64_t down = (int64_t{layout.height} * v + 8 * vmax - 1) / (8 * vmax);
    layout.coefficientBytes += roundUp(across, h) * roundUp(down, v) * 128;
  }
  return true;
}

template <typename Bytes>
class Walk {
 public:
  explicit Walk(Bytes& in) : in_(in) {}

  std::optional<JpegLayout> run(int64_t maxScans) {
    if (in_.next() != 0xFF || in_.next() != 0xD8) return std::nullopt;
    int marker = nextMarker();
    while (marker != kEnd && marker != 0xD9 && marker != 0xD8) {
      if (isRestart(marker) || marker == 0x01) {  // no segment follows
        marker = nextMarker();
        continue;
      }
      const int hi = in_.next(), lo = in_.next();
      if (lo == kEnd || (hi << 8 | lo) < 2) break;
      size_t left = static_cast<size_t>((hi << 8 | lo) - 2);
      if (isFrame(marker)) {
        if (frame_) break;  // libjpeg stops at a second frame header
        std::vector<unsigned char> payload;
        payload.reserve(left);
        for (; left > 0; --left) {
          const int c = in_.next();
          if (c == kEnd) return std::nullopt;
          payload.push_back(static_cast<unsigned char>(c));
        }
        if (!readFrame(payload, layout_)) return std::nullopt;
        layout_.progressive = isProgressive(marker);
        frame_ = true;
        marker = nextMarker();
      } else if (marker == 0xDA) {
        if (!frame_) return std::nullopt;
        if (++layout_.scans > maxScans) break;
        if (!skip(left)) break;
        marker = afterScanData();
      } else {
        if (!skip(left)) break;
        marker = nextMarker();
      }
    }
    if (!frame_) return std::nullopt;
    return layout_;
  }

 private:
  bool skip(size_t n) {
    for (; n > 0; --n)
      if (in_.next() == kEnd) return false;
    return true;
  }

  // As libjpeg finds the next marker: stray bytes before it and fill bytes are passed over.
  int nextMarker() {
    for (;;) {
      if (!in_.passFF()) return kEnd;
      int c;
      do c = in_.next();
      while (c == 0xFF);
      if (c != 0x00) return c;
    }
  }

  // The marker that ends a scan's coded data, where a stuffed 0xFF and restart markers belong
  // to the data.
  int afterScanData() {
    for (;;) {
      const int m = nextMarker();
      if (m == kEnd || !isRestart(m)) return m;
    }
  }

  Bytes& in_;
  JpegLayout layout_;
  bool frame_ = false;
};

}  // namespace

std::optional<JpegLayout> readJpegLayout(int fd, int64_t maxScans) {
  FdBytes in(fd);
  return Walk<FdBytes>(in).run(maxScans);
}

std::optional<JpegLayout> jpegLayout(std::string_view bytes, int64_t maxScans) {
  MemoryBytes in(bytes);
  return Walk<MemoryBytes>(in).run(maxScans);
}

}  // namespace messagesd
