// Compression sessions: one encoder of one picture size, fed pixel buffers (BGRA, or 4:2:0
// planes when asked for), handing its pictures to an output callback on the session's own
// output thread (never the caller's).
// A picture comes out as a sample of 4-byte big-endian length-prefixed NAL units, with the
// session's parameter sets (SPS, PPS; for hevc VPS, SPS, PPS) and a not-sync flag.
// Sessions run in real time, without frame reordering or frame delay.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/codec.h"
#include "platform/pixels.h"

namespace lumend {

// Statuses answered by the session layer; 0 is success.
namespace SessionStatus {
inline constexpr int32_t ok = 0;
inline constexpr int32_t propertyNotSupported = -12900;
inline constexpr int32_t allocationFailed = -12904;
inline constexpr int32_t invalidParameter = -12902;
inline constexpr int32_t encoderFailed = -12911;
inline constexpr int32_t invalidSession = -12903;
}  // namespace SessionStatus

// Property keys a session understands.
namespace SessionProperty {
inline constexpr std::string_view realTime = "RealTime";
inline constexpr std::string_view allowFrameReordering = "AllowFrameReordering";
inline constexpr std::string_view maxFrameDelayCount = "MaxFrameDelayCount";
inline constexpr std::string_view prioritizeSpeed = "PrioritizeEncodingSpeedOverQuality";
inline constexpr std::string_view profileLevel = "ProfileLevel";
inline constexpr std::string_view averageBitRate = "AverageBitRate";
inline constexpr std::string_view expectedFrameRate = "ExpectedFrameRate";
inline constexpr std::string_view maxKeyFrameInterval = "MaxKeyFrameInterval";
inline constexpr std::string_view maxKeyFrameIntervalDuration = "MaxKeyFrameIntervalDuration";
inline constexpr std::string_view maxAllowedFrameQP = "MaxAllowedFrameQP";
inline constexpr std::string_view minAllowedFrameQP = "MinAllowedFrameQP";
}  // namespace SessionProperty

// Profile values for `profileLevel`.
inline constexpr std::string_view kProfileH264HighAuto = "H264_High_AutoLevel";
inline constexpr std::string_view kProfileHevcMainAuto = "HEVC_Main_AutoLevel";

using PropertyValue = std::variant<bool, int64_t, double, std::string_view>;

// A picture of the session's size and pixel format; each plane's rows follow each other
// without padding, and each plane starts on a 64-byte boundary.
class PixelBuffer {
 public:
  PixelBuffer(int width, int height, PixelFormat format = PixelFormat::bgra);
  int width() const { return width_; }
  int height() const { return height_; }
  PixelFormat format() const { return format_; }
  // The first plane's: the whole picture for BGRA, the Y plane for 4:2:0.
  size_t rowBytes() const { return planes_.stride[0]; }
  uint8_t* data() { return planes_.data[0]; }
  const uint8_t* data() const { return planes_.data[0]; }
  const PixelPlanes& planes() const { return planes_; }

 private:
  struct Free {
    void operator()(uint8_t* p) const;
  };
  int width_, height_;
  PixelFormat format_;
  std::unique_ptr<uint8_t, Free> memory_;
  PixelPlanes planes_;
};

// Pictures one session holds at once, from `take` until the encoder is done with them. A
// hardware pool is bounded the same way, and that bound is what keeps a source faster than
// the encoder from piling up frames (memory) and delay (latency): the caller gets no buffer
// and skips the picture. Three lets the next picture be converted while one encodes, with one
// to spare for jitter.
inline constexpr int kPixelBuffersPerSession = 3;

// Hands out pixel buffers of one size and format, at most `capacity` at a time; a buffer goes
// back to the pool when its last reference is dropped. Safe to use from any thread.
class PixelBufferPool : public std::enable_shared_from_this<PixelBufferPool> {
 public:
  static std::shared_ptr<PixelBufferPool> make(int width, int height,
                                               int capacity = kPixelBuffersPerSession,
                                               PixelFormat format = PixelFormat::bgra);
  // None when all `capacity` buffers are out, or when memory runs out.
  std::shared_ptr<PixelBuffer> take();
  // Buffers taken and not yet given back.
  int outstanding();
  int capacity() const { return capacity_; }
  PixelFormat format() const { return format_; }

 private:
  PixelBufferPool(int width, int height, int capacity, PixelFormat format)
      : width_(width), height_(height), capacity_(capacity), format_(format) {}
  void giveBack(std::unique_ptr<PixelBuffer> buffer);
  const int width_, height_, capacity_;
  const PixelFormat format_;
  std::mutex lock_;
  int outstanding_ = 0;
  std::vector<std::unique_ptr<PixelBuffer>> free_;
};

// One encoded picture.
struct EncodedSample {
  int64_t ptsUs = 0;
  std::vector<uint8_t> data;                      // NAL units, each behind a 4-byte length
  std::vector<std::vector<uint8_t>> parameterSets;  // of the format description, in order
  bool notSync = false;
};

// Called on the session's output thread with a status and, on success, the sample.
using SessionOutput = std::function<void(int32_t status, const EncodedSample* sample)>;

struct SessionRequest {
  Codec codec = Codec::h264;
  int width = 0;
  int height = 0;
  bool lowLatencyRateControl = false;
  int threads = 0;  // worker threads the encoder may use; 0: its own choice
  // What the session's pixel buffers hold. 4:2:0 is what the encoders code, so a caller that
  // converts into it spares the session a second pass over the picture.
  PixelFormat pixelFormat = PixelFormat::bgra;
};

class CompressionSession {
 public:
  virtual ~CompressionSession() = default;
  // `propertyNotSupported` where the key has no meaning for this session.
  virtual int32_t setProperty(std::string_view key, const PropertyValue& value) = 0;
  // Opens the encoder with the properties set so far; encode() prepares on first use too.
  virtual int32_t prepare() = 0;
  virtual std::shared_ptr<PixelBufferPool> pixelBufferPool() = 0;
  // Queues one picture; its sample reaches the output callback later.
  virtual int32_t encode(std::shared_ptr<PixelBuffer> buffer, int64_t ptsUs,
                         bool forceKeyFrame) = 0;
  // Returns once every queued picture has come out through the output callback.
  virtual int32_t completeFrames() = 0;
  // Stops the output thread; queued pictures are dropped. Also done by the destructor, which
  // therefore must not run on the session's own output thread.
  virtual void invalidate() = 0;
};

struct SessionResult {
  int32_t status = SessionStatus::ok;
  std::unique_ptr<CompressionSession> session;
};

// Makes sessions; the seam tests replace to make sessions fail or record what they were asked.
class SessionFactory {
 public:
  virtual ~SessionFactory() = default;
  virtual SessionResult create(const SessionRequest& request, SessionOutput output) = 0;
};

// Sessions over libx264 (h264) and libx265 (hevc).
SessionFactory& softwareSessionFactory();

}  // namespace lumend
