// The emulator source: asks the emulator's EmulatorController over plaintext gRPC for one
// screenshot to learn the display size, then subscribes to its screenshot stream and hands
// each image to a `FrameSink` as a `SourceFrame`. Pixels come inside each message
// (in-band) or through the shared frame file that the emulator writes into (mmap).
//
// Sizes from the peer are checked before any pixel is touched: a frame is only handed on
// when width × height × 4 bytes, computed without overflow, lie within what was received
// or mapped. A display larger than the encoders take (the first screenshot after
// --max-size, or any streamed image) ends the run before anything is made for its size.
//
// The frame file's length is the emulator's to change: once a read finds it cut short, the
// stream ends with an error, and what was read from it after the cut is dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/discovery.h"
#include "app/source_error.h"
#include "core/source_frame.h"

namespace lumend {

class MappedFrame;

// Where the frames go (the striped encoder). An error ends the stream with it.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual std::optional<SourceError> encode(const SourceFrame& frame) = 0;
};

struct EmulatorOptions {
  bool mmap = true;
  bool bottomUp = false;
  int64_t maxSize = 0;  // longest side of the streamed frames; 0 or less: the display's
  std::chrono::milliseconds firstCallTimeout{5000};
  // Receives the "lumend: display ..." line (with its newline); standard error by default.
  std::function<void(const std::string&)> log;
};

// The streamed size for a w × h display under --max-size: scaled to fit, both sides even,
// the aspect ratio kept; unchanged when maxSize is 0 or not below the longer side.
std::pair<int64_t, int64_t> fitToMaxSize(int64_t w, int64_t h, int64_t maxSize);

class EmulatorSource {
 public:
  EmulatorSource(Endpoint endpoint, EmulatorOptions options);
  // Releases the frame mapping: only once the sink no longer reads frames it was given.
  ~EmulatorSource();
  EmulatorSource(const EmulatorSource&) = delete;
  EmulatorSource& operator=(const EmulatorSource&) = delete;

  // Runs one screenshot and then the stream until it ends (none) or fails (the error). The
  // frame file is deleted when this returns; its mapping stays until destruction.
  std::optional<SourceError> run(FrameSink& sink);

 private:
  Endpoint endpoint_;
  EmulatorOptions options_;
  std::unique_ptr<MappedFrame> frame_;
};

}  // namespace lumend
