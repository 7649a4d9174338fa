// The codec libraries behind a software compression session. A backend is used by one thread
// at a time (the session's output thread, or the creator before that thread starts).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/compression_session.h"

namespace lumend {

struct EncoderSettings {
  Codec codec = Codec::h264;
  int width = 0;
  int height = 0;
  bool lowLatencyRateControl = false;
  int threads = 0;
  bool prioritizeSpeed = false;
  int64_t averageBitRate = 2000000;  // bits per second
  double fps = 60;
  int64_t maxKeyFrameInterval = 0;          // frames; 0: no limit of its own
  double maxKeyFrameIntervalDuration = 0;   // seconds; 0: no limit of its own
};

// One picture in planar 4:2:0.
struct I420Picture {
  const uint8_t* y = nullptr;
  const uint8_t* u = nullptr;
  const uint8_t* v = nullptr;
  int yStride = 0;
  int uvStride = 0;
};

struct BackendOutput {
  bool produced = false;
  EncodedSample sample;  // parameter sets not filled in
  int qp = 0;            // the picture's average QP
};

class EncoderBackend {
 public:
  virtual ~EncoderBackend() = default;
  // Opens the encoder; a non-zero status when the library refuses the settings.
  virtual int32_t open(const EncoderSettings& settings) = 0;
  // Applies a changed average bit rate to the open encoder.
  virtual int32_t reconfigure(const EncoderSettings& settings) = 0;
  // Whether `reconfigure` opens the encoder again, so the next picture must be a key frame.
  virtual bool reopensOnReconfigure() const { return false; }
  // SPS and PPS (h264) or VPS, SPS and PPS (hevc), without start codes or length prefixes.
  virtual const std::vector<std::vector<uint8_t>>& parameterSets() const = 0;
  // Encodes `picture` (null drains a delayed picture). `forceQp` 0 leaves the choice to rate
  // control.
  virtual int32_t encode(const I420Picture* picture, int64_t ptsUs, bool idr, int forceQp,
                         BackendOutput* out) = 0;
  virtual int delayedFrames() = 0;
};

// The library's preset for a session that does (or does not) put speed before quality.
const char* presetName(Codec codec, bool prioritizeSpeed);

// Rate settings both libraries take in the same units.
// The average bit rate in kbit/s, at least 1.
int rateKbps(const EncoderSettings& settings);
// A VBV buffer of about one frame for low-latency rate control, of one second otherwise, in kbit.
int vbvBufferKbit(const EncoderSettings& settings);
// Frames between key frames, 1..INT_MAX; INT_MAX when no interval is set.
int keyIntervalFrames(const EncoderSettings& settings);

std::unique_ptr<EncoderBackend> makeX264Backend();
std::unique_ptr<EncoderBackend> makeX265Backend();
// The library for `codec`.
std::unique_ptr<EncoderBackend> makeBackend(Codec codec);

// Software sessions over the backends `backends` makes; tests wrap the real ones to slow
// them down or watch them.
using BackendMaker = std::function<std::unique_ptr<EncoderBackend>(Codec)>;
std::unique_ptr<SessionFactory> makeSoftwareSessionFactory(BackendMaker backends);

// Keeps the NAL units of one picture that belong in a sample (slices and the like; no
// parameter sets, access-unit delimiters or SEI), each behind a 4-byte big-endian length.
void appendSampleNal(Codec codec, const uint8_t* nal, size_t size, std::vector<uint8_t>& out);
// Whether a NAL unit (first byte(s) of its header at `nal`) is a parameter set.
bool isParameterSet(Codec codec, const uint8_t* nal, size_t size);

}  // namespace lumend
