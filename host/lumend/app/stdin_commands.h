// The one-line commands lumend's parent writes to its standard input, parsed into what they
// ask of the encoder (with the clamping the encoder expects), and the line reader that feeds
// them. Incomplete or unparseable commands are ignored; only an unknown first word (or an
// empty line) is reported.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace lumend {

// What the commands act on; the striped encoder in the program, a recording fake in tests.
class EncoderControl {
 public:
  virtual ~EncoderControl() = default;
  // None: every stripe.
  virtual void requestKeyframe(std::optional<int> stripe) = 0;
  virtual void setBitRate(int64_t bitsPerSecond) = 0;
  virtual void setQuality(int scale, int64_t bitRate, int fps, int maxQP, int minQP) = 0;
  virtual void refine(int stripe, int scale, int maxQP) = 0;
};

struct KeyCommand {
  std::optional<int> stripe;
  friend bool operator==(const KeyCommand&, const KeyCommand&) = default;
};
struct BitRateCommand {
  int64_t bitRate = 0;
  friend bool operator==(const BitRateCommand&, const BitRateCommand&) = default;
};
struct QualityCommand {
  int scale = 1000;
  int64_t bitRate = 0;
  int fps = 0;
  int maxQP = 0;
  int minQP = 0;
  friend bool operator==(const QualityCommand&, const QualityCommand&) = default;
};
struct RefineCommand {
  int stripe = 0;
  int scale = 1000;
  int maxQP = 0;
  friend bool operator==(const RefineCommand&, const RefineCommand&) = default;
};
// A known command whose words did not make a complete request: nothing happens.
struct IgnoredCommand {
  friend bool operator==(const IgnoredCommand&, const IgnoredCommand&) = default;
};
// An unknown first word or an empty line: reported.
struct UnknownCommand {
  friend bool operator==(const UnknownCommand&, const UnknownCommand&) = default;
};

using StdinCommand = std::variant<KeyCommand, BitRateCommand, QualityCommand, RefineCommand,
                                  IgnoredCommand, UnknownCommand>;

// One line without its line end. `configuredFps` bounds the frame rate of `quality`.
StdinCommand parseCommand(std::string_view line, int configuredFps);

// Carries out `line`: the encoder call, nothing, or the "unknown command" line on `report`.
void runCommand(std::string_view line, int configuredFps, EncoderControl& encoder,
                const std::function<void(std::string_view)>& report);

// Reads lines from `fd` until the end of input, handing each to `onLine` without its line
// feed (or carriage return and line feed); a last line without a line end still counts.
void readLines(int fd, const std::function<void(std::string_view)>& onLine);

}  // namespace lumend
