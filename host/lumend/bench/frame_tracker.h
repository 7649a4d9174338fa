// Follows frames through an encoder made of parts (stripes, or one part for a whole frame):
// when each was submitted, how many of its parts were handed to an encoder, and when the last
// of those came out. Keeps every picture, in the order each part produced them, for decoding.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace lumend::bench {

struct Picture {
  uint64_t frame = 0;  // the bench's frame number, or 0 for a picture of no frame of its own
  std::vector<uint8_t> payload;
};

// What happened to the frames completed since the phase began.
struct Phase {
  std::vector<double> latencies;  // ms from submission to the last part out
  std::vector<double> pictureLatencies;  // ms from submission to each part's picture out
  uint64_t bytes = 0;             // every picture that came out, re-encodes included
  int frames = 0;                 // frames completed with at least one part
  int skippedFrames = 0;          // frames no part took
  int skippedParts = 0;           // parts that did not take their frame
};

class FrameTracker {
 public:
  explicit FrameTracker(int parts) : parts_(parts), pictures_(parts) {}

  // Before frame `frame` (1, 2, …) is submitted.
  void begin(uint64_t frame);
  // After it was submitted: `parts` of its parts went to an encoder.
  void expect(uint64_t frame, int parts);
  // A picture of part `part` came out; `frame` is 0 when it belongs to no submitted frame.
  void out(int part, uint64_t frame, const uint8_t* data, size_t size);
  // Waits until at most `n` frames are incomplete.
  void waitInFlight(size_t n);
  Phase takePhase();
  int parts() const { return parts_; }
  // Every picture of `part` so far, in the order it came out.
  std::vector<Picture> pictures(int part);

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    Clock::time_point t0;
    int expected = -1;
    int out = 0;
  };
  void completeIfDone(std::map<uint64_t, Entry>::iterator it);

  const int parts_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::map<uint64_t, Entry> open_;
  Phase phase_;
  std::vector<std::vector<Picture>> pictures_;
};

}  // namespace lumend::bench
