#include "bench/bench_support.h"

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include <libyuv.h>

namespace lumend::bench {

ScrollingPage::ScrollingPage(int width, int height)
    : width_(width), height_(height), rows_(height * 3) {
  // The page, then its first `height` rows again, so every window is one run of memory.
  const int stored = rows_ + height;
  rgba_.assign(static_cast<size_t>(width) * stored * 4, 255);
  std::mt19937 random(24301);
  for (int y = 40; y + 28 < rows_; y += 34 + (random() % 7 == 0 ? 86 : 0)) {
    for (int x = 48; x < width - 60;) {
      const int len = 6 + static_cast<int>(random() % 9) * 8;
      const uint8_t g = static_cast<uint8_t>(random() % 91);
      for (int r = y; r < y + 18; ++r) {
        for (int c = x; c < std::min(x + len, width - 48); ++c) {
          uint8_t* p = &rgba_[(static_cast<size_t>(r) * width + c) * 4];
          p[0] = g;
          p[1] = g;
          p[2] = random() % 2 ? 200 : g;
        }
      }
      x += len + 12;
    }
  }
  const size_t rowBytes = static_cast<size_t>(width) * 4;
  std::memcpy(&rgba_[rowBytes * rows_], rgba_.data(), rowBytes * height);

  const size_t luma = static_cast<size_t>(width) * stored;
  yuv_.resize(luma + luma / 2);
  uint8_t* yPlane = yuv_.data();
  uint8_t* uPlane = yPlane + luma;
  uint8_t* vPlane = uPlane + luma / 4;
  // libyuv's ABGR is R, G, B, A in memory.
  libyuv::ABGRToI420(rgba_.data(), width * 4, yPlane, width, uPlane, width / 2, vPlane, width / 2,
                     width, stored);
}

int ScrollingPage::row(int n) const { return (n * 12) % rows_; }

const uint8_t* ScrollingPage::rgba(int n) const {
  return &rgba_[static_cast<size_t>(row(n)) * width_ * 4];
}

const uint8_t* ScrollingPage::y(int n) const {
  return &yuv_[static_cast<size_t>(row(n)) * width_];
}

const uint8_t* ScrollingPage::u(int n) const {
  const size_t luma = static_cast<size_t>(width_) * (rows_ + height_);
  return &yuv_[luma + static_cast<size_t>(row(n) / 2) * (width_ / 2)];
}

const uint8_t* ScrollingPage::v(int n) const {
  const size_t luma = static_cast<size_t>(width_) * (rows_ + height_);
  return &yuv_[luma + luma / 4 + static_cast<size_t>(row(n) / 2) * (width_ / 2)];
}

double processCpuMs() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

double threadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

namespace {

double statusMiB(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(key);
  while (std::getline(status, line)) {
    if (line.compare(0, n, key) == 0) return std::stod(line.substr(n)) / 1024.0;
  }
  return 0;
}

}  // namespace

double rssMiB() { return statusMiB("VmRSS:"); }
double peakRssMiB() { return statusMiB("VmHWM:"); }

void resetPeakRss() {
  // "5" resets the peak resident size to the present one (Linux 4.0 and later).
  std::ofstream("/proc/self/clear_refs") << "5";
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

}  // namespace lumend::bench
