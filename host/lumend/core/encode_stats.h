// EncodeStats collects encoding times and sizes and renders them as one summary line.
// Producers on many threads record through it; its lock is a leaf.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace lumend {

class EncodeStats {
 public:
  // One stripe picture came out of a session `ms` after submission, `bytes` of Annex B.
  void stripeDone(double ms, uint64_t bytes);
  // The RGBA-to-BGRA conversion (with scaling) of one submitted stripe.
  void recordCopy(double ms);
  // One stripe found unchanged and not encoded.
  void recordSkipped();
  // A frame whose last stripe is done, `ms` after submission.
  void recordFrame(double ms);

  // "frames N, stripe encodes N (skipped N), N KiB; copy+convert ms p50 … p95 …; …"
  std::string summary() const;

  // The p-th percentile of `samples` in recording order, after dropping the warm-up
  // samples, as "%.2f"; "-" without samples.
  static std::string percentile(std::vector<double> samples, double p);

 private:
  mutable std::mutex lock_;
  std::vector<double> perStripe_;
  std::vector<double> perFrame_;
  std::vector<double> copy_;
  uint64_t bytes_ = 0;
  uint64_t skipped_ = 0;
  uint64_t encoded_ = 0;
};

}  // namespace lumend
