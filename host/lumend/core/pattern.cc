#include "core/pattern.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace lumend {
namespace {

// SplitMix64 with the bounded draws the page is made of. The exact draw sequence matters:
// the page must come out the same for every run at a given size.
class PageRandom {
 public:
  explicit PageRandom(uint64_t seed) : state_(seed) {}

  uint64_t draw() {
    state_ += 0x9E3779B97F4A7C15ull;
    uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

  // Uniform in 0 ..< n without modulo bias.
  uint64_t below(uint64_t n) {
    unsigned __int128 m = static_cast<unsigned __int128>(draw()) * n;
    uint64_t low = static_cast<uint64_t>(m);
    if (low < n) {
      const uint64_t t = (0 - n) % n;
      while (low < t) {
        m = static_cast<unsigned __int128>(draw()) * n;
        low = static_cast<uint64_t>(m);
      }
    }
    return static_cast<uint64_t>(m >> 64);
  }

  // The same on 8-bit draws.
  uint8_t below8(uint8_t n) {
    uint16_t m = static_cast<uint16_t>((draw() & 0xff) * n);
    uint8_t low = static_cast<uint8_t>(m);
    if (low < n) {
      const uint8_t t = static_cast<uint8_t>((256 - n) % n);
      while (low < t) {
        m = static_cast<uint16_t>((draw() & 0xff) * n);
        low = static_cast<uint8_t>(m);
      }
    }
    return static_cast<uint8_t>(m >> 8);
  }

  bool coin() { return (draw() >> 17) & 1; }

 private:
  uint64_t state_;
};

constexpr uint64_t kSeed = 24301;

}  // namespace

std::optional<TestPattern::Mode> TestPattern::modeFromText(std::string_view text) {
  if (text == "scroll") return Mode::scroll;
  if (text == "local") return Mode::local;
  if (text == "fling") return Mode::fling;
  return std::nullopt;
}

TestPattern::TestPattern(int width, int height, Mode mode)
    : width_(width),
      height_(height),
      mode_(mode),
      page_(static_cast<size_t>(width) * height * 3 * 4, 255),
      pageRows_(height * 3),
      scrollRows_(height),
      frame_(static_cast<size_t>(width) * height * 4, 255) {
  drawPage();
  fill(0);
}

void TestPattern::drawPage() {
  PageRandom random(kSeed);
  const size_t rowBytes = static_cast<size_t>(width_) * 4;
  for (int y = 40; y + 28 < pageRows_;) {
    for (int x = 48; x < width_ - 60;) {
      const int len = 6 + static_cast<int>(random.below(9));
      const uint8_t g = random.below8(91);
      const uint8_t b = random.coin() ? g : 200;
      const int end = std::min(x + len, width_ - 48);
      for (int row = y; row < y + 18; ++row) {
        uint8_t* p = page_.data() + row * rowBytes + static_cast<size_t>(x) * 4;
        for (int col = x; col < end; ++col, p += 4) {
          p[0] = g;
          p[1] = g;
          p[2] = b;
          p[3] = 255;
        }
      }
      x += len + (random.below(6) == 0 ? 12 : 3);
    }
    y += random.below(7) == 0 ? 120 : 34;
  }
}

void TestPattern::fill(int64_t offsetRows) {
  const size_t rowBytes = static_cast<size_t>(width_) * 4;
  for (int i = 0; i < scrollRows_; ++i) {
    const int64_t pageRow = (offsetRows + i) % pageRows_;
    std::memcpy(frame_.data() + (scrollTop_ + i) * rowBytes, page_.data() + pageRow * rowBytes,
                rowBytes);
  }
}

void TestPattern::useScreenshot(std::span<const uint8_t> rgba, int64_t top, int64_t bottom) {
  const size_t rowBytes = static_cast<size_t>(width_) * 4;
  frame_.assign(rgba.begin(), rgba.end());
  frame_.resize(rowBytes * height_, 255);
  // A band that starts below the last row would copy past the frame: keep it inside. Both
  // ends come from the command line as any 64-bit value, so they are clamped before any
  // arithmetic on them; an upside-down band keeps one row.
  top = std::clamp<int64_t>(top, 0, height_ - 1);
  bottom = std::clamp<int64_t>(bottom, top + 1, height_);
  const int rows = static_cast<int>(bottom - top);
  scrollTop_ = static_cast<int>(top);
  scrollRows_ = pageRows_ = rows;
  page_.assign(frame_.begin() + top * rowBytes, frame_.begin() + (top + rows) * rowBytes);
  fill(0);
}

bool TestPattern::next(double nowMs) {
  ++n_;
  switch (mode_) {
    case Mode::scroll:
      fill(static_cast<int64_t>((n_ * 12) % static_cast<uint64_t>(pageRows_)));
      return true;
    case Mode::local: {
      const size_t rowBytes = static_cast<size_t>(width_) * 4;
      const int rowEnd = std::min(height_ / 3 + 200, height_);
      const int colEnd = std::min(400, width_);
      for (int row = height_ / 3; row < rowEnd; ++row) {
        uint8_t* p = frame_.data() + row * rowBytes;
        for (int x = 100; x < colEnd; ++x) p[x * 4] = static_cast<uint8_t>((x + 7 * n_) % 256);
      }
      return true;
    }
    case Mode::fling: {
      if (!cycleStart_) cycleStart_ = nowMs;
      const double period = cycle_.drag + cycle_.fling + cycle_.still;
      if (period <= 0) return false;  // a cycle without length never moves
      double e = nowMs - *cycleStart_;
      if (e >= period) {
        e = std::fmod(e, period);
        cycleStart_ = nowMs - e;
      }
      double speed = 0;
      if (e < cycle_.drag) {
        speed = 24;
      } else if (e < cycle_.drag + cycle_.fling) {
        speed = (1 - (e - cycle_.drag) / cycle_.fling) * 48;
      }
      const int64_t step = static_cast<int64_t>(std::round(speed));
      if (step == 0) return false;
      offset_ = ((offset_ + step) % pageRows_ + pageRows_) % pageRows_;
      fill(offset_);
      return true;
    }
  }
  return false;
}

}  // namespace lumend
