// StripeEncoder encodes one stripe of the frame. It keeps one compression session per scale
// (a `Rendition`), converts the stripe's RGBA rows into the session's pixel buffer in one
// pass (4:2:0 planes; through a scratch buffer and a scaling pass below full scale), skips
// stripes whose pixels did not change, forces key frames when asked or when the scale
// changes, and hands each picture as Annex B bytes, with the stripe's state when that is
// reported, to its owner.
//
// `submit` runs on one worker thread at a time; pictures come back on the sessions' output
// threads and may overlap the next `submit`. The encoder's lock is a leaf and is never held
// while a session is made or a picture is encoded.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "core/encoder_config.h"
#include "core/encoder_error.h"
#include "core/quality.h"
#include "core/record.h"
#include "core/source_frame.h"
#include "core/stripe.h"
#include "platform/compression_session.h"

namespace lumend {

class Clock;
class EncodeStats;
class FrameGroup;
class StripeEncoder;

// One session at one scale. `apply` pushes changed limits to it under its own lock, inside
// which only the stripe encoder's lock may be taken.
struct Rendition {
  std::unique_ptr<CompressionSession> session;
  std::shared_ptr<PixelBufferPool> pool;
  int width = 0;
  int height = 0;
  std::mutex lock;  // guards the three limits below
  int maxQP = 0;
  int minQP = 0;
  int64_t bitRate = 0;  // the whole-frame rate the session's share was computed from
};

// Receives: the encoder, record flags (0x03 sync, else 0), ptsUs, the Annex B picture and the
// state to report before it (none when unchanged or not reported).
using StripeOutput = std::function<void(StripeEncoder& encoder, uint8_t flags, uint64_t ptsUs,
                                        std::span<const uint8_t> payload,
                                        const std::optional<StripeState>& state)>;

// The Annex B bytes of `sample`: for a sync sample its parameter sets first, then every NAL
// unit, each behind 00 00 00 01. A zero length or a unit running past the end stops the walk.
struct AnnexB {
  Bytes payload;
  bool sync = false;
};
AnnexB annexB(const EncodedSample& sample);

// Worker threads the session of a stripe of `rows` rows of a `totalHeight`-row frame gets: its
// share, by rows, of the CPUs the calling thread may run on.
int sessionThreads(int rows, int totalHeight);

class StripeEncoder {
 public:
  // Makes the encoder and its full-scale session; on failure answers null and fills `error`.
  static std::shared_ptr<StripeEncoder> make(const Stripe& stripe, int width, int totalHeight,
                                             const EncoderConfig& config, EncodeStats* stats,
                                             StripeOutput onOutput, SessionFactory& sessions,
                                             Clock& clock, EncoderError* error);
  ~StripeEncoder();
  StripeEncoder(const StripeEncoder&) = delete;
  StripeEncoder& operator=(const StripeEncoder&) = delete;

  const Stripe& stripe() const { return stripe_; }

  // The session at `scale`, made on first use.
  std::shared_ptr<Rendition> rendition(int scale, EncoderError* error = nullptr);
  // What became of one offered picture.
  enum class Submission {
    submitted,  // handed to the session
    unchanged,  // the same rows as the last picture submitted
    busy,       // the session holds all the pictures it may: the encoder is behind
    failed,     // no session, a frame without the stripe's rows, rows that could not be read
                // (the frame's file was cut short), or the session refused it
  };
  Submission submit(const SourceFrame& frame, const FrameParams& params);
  // True when the stripe was handed to its session; false when it was unchanged or could
  // not be submitted. Never fails otherwise.
  bool encode(const SourceFrame& frame, const FrameParams& params) {
    return submit(frame, params) == Submission::submitted;
  }
  // Pushes the limits that changed to `rendition`'s session; a limit not given stays.
  void apply(Rendition& rendition, int64_t bitRate, std::optional<int> maxQP,
             std::optional<int> minQP);

  void requestKeyframe();
  // Sets the whole-frame bit rate and applies it to the active rendition, keeping its QP
  // limits.
  void setBitRate(int64_t bitRate);
  // Completes the pending frames of every rendition's session.
  void flush();
  // Every rendition made so far.
  std::vector<std::shared_ptr<Rendition>> renditions();

  void setReportState(bool on) { reportState_.store(on); }
  void setFrameGroup(std::shared_ptr<FrameGroup> group);

  // Called on a session's output thread.
  void emitted(int32_t status, const EncodedSample* sample);

 private:
  StripeEncoder(const Stripe& stripe, int width, int totalHeight, const EncoderConfig& config,
                EncodeStats* stats, StripeOutput onOutput, SessionFactory& sessions,
                Clock& clock);

  void applyCurrent(Rendition& rendition, std::optional<int> maxQP, std::optional<int> minQP);
  // Takes the stripe's rows of `frame` as the last picture's: held in the frame's copy when
  // it has one, else to be copied into `last_` (answers where to copy them, or null).
  uint8_t* keepRows(const SourceFrame& frame, size_t rowLen);
  void applyLocked(Rendition& rendition, int64_t bitRate, std::optional<int> maxQP,
                   std::optional<int> minQP);

  struct Submitted {
    double t = 0;
    int scale = 1000;
    bool refined = false;
    int width = 0;
    int height = 0;
  };

  const Stripe stripe_;
  const int width_;
  const int totalHeight_;
  const EncoderConfig config_;
  EncodeStats* const stats_;
  const StripeOutput onOutput_;
  SessionFactory& sessions_;
  Clock& clock_;

  std::mutex lock_;  // guards the fields below up to `last_`
  std::map<int, std::shared_ptr<Rendition>> renditions_;
  int activeScale_ = 1000;
  bool forceKey_ = true;
  int64_t bitRate_;
  std::map<uint64_t, Submitted> submitted_;
  std::optional<StripeState> lastState_;
  std::shared_ptr<FrameGroup> frameGroup_;

  // Touched by `submit` only: the source rows of the last picture handed to the session (a
  // picture skipped for want of a buffer must not count as shown). When the frame came with
  // a copy of its pixels, they are read in that copy, held through `lastCopy_`; otherwise
  // they are copied into `last_`.
  bool haveLast_ = false;
  std::shared_ptr<const uint8_t> lastCopy_;
  const uint8_t* lastRows_ = nullptr;  // the first row
  ptrdiff_t lastStep_ = 0;             // from one row to the next
  size_t lastRowLen_ = 0;              // bytes compared a row
  Bytes last_;
  std::unique_ptr<PixelBuffer> scratch_;  // the stripe at full size, before scaling

  std::atomic<bool> reportState_{false};
};

}  // namespace lumend
