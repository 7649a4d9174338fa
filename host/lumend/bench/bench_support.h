// What every bench case uses: phone-sized frames of scrolling content (as RGBA for lumend and
// as 4:2:0 for the reference encoders, converted once before anything is timed), the
// process's CPU time and resident memory, and percentiles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lumend::bench {

// A tall page of grey word blocks on white, scrolled 12 rows a frame through a frame of
// `width` by `height`. Frame n is a window into the page, so handing it out copies nothing.
class ScrollingPage {
 public:
  ScrollingPage(int width, int height);
  int width() const { return width_; }
  int height() const { return height_; }
  // Frame n's first RGBA row; rows follow at 4 × width bytes.
  const uint8_t* rgba(int n) const;
  // Frame n's planes, BT.601 limited range as lumend converts; strides width and width / 2.
  const uint8_t* y(int n) const;
  const uint8_t* u(int n) const;
  const uint8_t* v(int n) const;
  // The 4:2:0 planes of the whole page, for wrapping without a copy.
  uint8_t* yuvBase() { return yuv_.data(); }
  size_t yuvSize() const { return yuv_.size(); }

 private:
  int row(int n) const;
  int width_, height_, rows_;
  std::vector<uint8_t> rgba_, yuv_;
};

// User and system CPU time of the whole process, in ms.
double processCpuMs();
// CPU time of the calling thread, in ms.
double threadCpuMs();
// Resident memory of the process now, and its peak since the last resetPeakRss(), in MiB.
double rssMiB();
double peakRssMiB();
void resetPeakRss();

// The sample at fraction p of the sorted samples; 0 without samples.
double percentile(std::vector<double> samples, double p);
double median(std::vector<double> samples);

}  // namespace lumend::bench
