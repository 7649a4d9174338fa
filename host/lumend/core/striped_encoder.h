// StripedEncoder is what frame sources and the command reader talk to. It cuts each frame
// into stripes and owns one StripeEncoder per stripe, rebuilding them (and writing a new info
// record) when the frame size changes; it keeps the newest frame so it can encode it again
// (key-frame requests, refines, held-back frames); it paces frames when the quality's frame
// rate is below the configured one; it submits each frame to its stripes in parallel and
// writes the group record; and it applies the run-time commands. A stripe whose session
// has no room for a picture skips it; while any stripe is behind, the newest frame is offered
// to those stripes again every frame interval (a re-encode), so that once the encoder keeps
// up each stripe shows the newest frame.
//
// Lock order: `serial` (one submission at a time, held through each run) before `lock`; the
// stripe encoders', the frame group's, the writer's and the statistics' locks are leaves.
// Every method is safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "core/encoder_config.h"
#include "core/encoder_error.h"
#include "core/quality.h"
#include "core/record.h"
#include "core/source_frame.h"

namespace lumend {

class Clock;
class DispatchQueue;
class EncodeStats;
class FrameCopies;
class FrameGroup;
class RecordWriter;
class SessionFactory;
class StripeEncoder;
class WorkerPool;

// What a striped encoder runs on; a null field takes the real one (software sessions, the
// system clocks, a queue of the encoder's own). A queue given here must not run the encoder's
// tasks after the encoder is destroyed; the encoder's own queue drops them.
struct EncoderEnvironment {
  SessionFactory* sessions = nullptr;
  Clock* clock = nullptr;
  DispatchQueue* queue = nullptr;
};

class StripedEncoder {
 public:
  using Environment = EncoderEnvironment;

  // `stats` may be null (no statistics are recorded). At most 254 stripes: ids 254 and 255
  // mark group and info records.
  StripedEncoder(const EncoderConfig& config, int stripes, RecordWriter& writer,
                 EncodeStats* stats = nullptr, Environment environment = {});
  ~StripedEncoder();
  StripedEncoder(const StripedEncoder&) = delete;
  StripedEncoder& operator=(const StripedEncoder&) = delete;

  // Encodes one frame, or holds it back while pacing. Fails only when the sessions of a new
  // frame size cannot be made; the previous layout is then kept.
  [[nodiscard]] std::optional<EncoderError> encode(const SourceFrame& frame);
  // A key frame on every stripe (none) or on one; the newest frame is encoded again after
  // 20 ms unless another frame arrives first.
  void requestKeyframe(std::optional<int> stripe = std::nullopt);
  // Whole-frame bits per second.
  void setBitRate(int64_t bitRate);
  void setQuality(const Quality& quality);
  // Encodes the newest frame's stripe again at `scale`, with `maxQP`, even when unchanged.
  void refine(int stripe, int scale, int maxQP);
  // Completes the pending frames of every session; their records are written before it
  // returns.
  void flush();
  // flush() on the encoder's queue, waiting at most `timeout`; true when it completed.
  bool flush(std::chrono::milliseconds timeout);

  Quality currentQuality() const;
  std::vector<std::shared_ptr<StripeEncoder>> encoders() const;
  std::optional<StreamInfo> info() const;
  EncodeStats* stats() const { return stats_; }

  // Internal: submits `frame` to the stripes in `only` (all when none) with `params` (the
  // quality's when none). Exposed for tests.
  void run(const SourceFrame& frame, const std::optional<std::set<int>>& only,
           const std::optional<FrameParams>& params, bool reencode);

 private:
  std::optional<EncoderError> rebuild(const SourceFrame& frame);
  // A copy of the frame's pixels; under `lock_`.
  std::shared_ptr<const uint8_t> copyPixels(const SourceFrame& frame);
  void trailingFire();
  void reencodeLatest(uint64_t seq);
  // Schedules catchUp() unless it is scheduled already; under `lock_`.
  void scheduleCatchUpLocked();
  void catchUp();
  // The newest frame, read from the copy of its pixels when it has one (the frame then holds
  // a reference to it), if there is one; under `lock_`.
  bool latestFrame(SourceFrame* frame);

  const EncoderConfig config_;
  const int stripes_;
  RecordWriter& writer_;
  EncodeStats* const stats_;
  SessionFactory& sessions_;
  Clock& clock_;
  std::shared_ptr<FrameGroup> group_;

  std::mutex serial_;
  mutable std::mutex lock_;  // guards the fields below
  std::vector<std::shared_ptr<StripeEncoder>> encoders_;
  std::optional<StreamInfo> info_;
  Quality quality_;
  bool reportState_ = false;
  uint64_t encodeSeq_ = 0;
  std::optional<SourceFrame> lastSource_;
  // The newest frame's pixels when it was not persistent: the memory it came with when its
  // source handed that over, else a copy. Stripes hold it (or an earlier one) for the rows
  // of their last picture, re-encodes while they read it.
  std::shared_ptr<const uint8_t> lastCopy_;
  size_t lastCopySize_ = 0;
  const std::shared_ptr<FrameCopies> copies_;
  double lastEncodeAt_;
  bool trailing_ = false;
  std::set<int> behind_;  // stripes whose session had no room for the newest frame
  bool catchUpScheduled_ = false;

  std::unique_ptr<WorkerPool> workers_;
  std::unique_ptr<DispatchQueue> ownQueue_;
  DispatchQueue* queue_;  // last: its tasks use the fields above
};

}  // namespace lumend
