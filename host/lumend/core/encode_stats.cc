#include "core/encode_stats.h"

#include <algorithm>
#include <cstdio>

namespace lumend {

void EncodeStats::stripeDone(double ms, uint64_t bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  perStripe_.push_back(ms);
  bytes_ += bytes;
  encoded_ += 1;
}

void EncodeStats::recordCopy(double ms) {
  std::lock_guard<std::mutex> guard(lock_);
  copy_.push_back(ms);
}

void EncodeStats::recordSkipped() {
  std::lock_guard<std::mutex> guard(lock_);
  skipped_ += 1;
}

void EncodeStats::recordFrame(double ms) {
  std::lock_guard<std::mutex> guard(lock_);
  perFrame_.push_back(ms);
}

std::string EncodeStats::percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return "-";
  const size_t n = samples.size();
  const size_t warmUp = n < 5 ? 0 : std::min<size_t>(n / 5, 10);
  samples.erase(samples.begin(), samples.begin() + static_cast<ptrdiff_t>(warmUp));
  std::sort(samples.begin(), samples.end());
  const size_t m = samples.size();
  const size_t index = std::min(m - 1, static_cast<size_t>(p * static_cast<double>(m)));
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", samples[index]);
  return text;
}

std::string EncodeStats::summary() const {
  std::lock_guard<std::mutex> guard(lock_);
  std::string s = "frames " + std::to_string(perFrame_.size());
  s += ", stripe encodes " + std::to_string(encoded_);
  s += " (skipped " + std::to_string(skipped_) + "), ";
  s += std::to_string(bytes_ / 1024) + " KiB; ";
  s += "copy+convert ms p50 " + percentile(copy_, 0.5) + " p95 " + percentile(copy_, 0.95) + "; ";
  s += "stripe encode ms p50 " + percentile(perStripe_, 0.5) + " p95 " +
       percentile(perStripe_, 0.95) + "; ";
  s += "frame (submit \u2192 last stripe out) ms p50 " + percentile(perFrame_, 0.5) + " p95 " +
       percentile(perFrame_, 0.95);
  return s;
}

}  // namespace lumend
