// The one-line commands lumend's parent writes to its standard input, parsed into what they
// ask of the encoder (with the clamping the encoder expects), and the line reader that feeds
// them. Incomplete or unparseable commands are ignored; only an unknown first word (or an
// empty line) is reported.
#pragma once

#include <sys/types.h>

#include <cstddef>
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

// Longest line taken as a command, in bytes before its line feed. The parent's commands are a
// few dozen bytes; a longer line is none of them, and holding it whole would let a runaway
// writer grow the process without bound.
inline constexpr size_t kMaxCommandLine = 1024;
// How much of an over-long line its report repeats.
inline constexpr size_t kOverLongEcho = 64;

// Reports an over-long line, of which `start` are the first bytes, as an unknown command.
void reportOverLongLine(std::string_view start, const std::function<void(std::string_view)>& report);

// Cuts a byte stream into lines. Each line goes to `onLine` without its line feed (or carriage
// return and line feed); a last line without a line end still counts. A line that outgrows
// kMaxCommandLine goes to `onOverLong` once, at that moment, with its first kOverLongEcho
// bytes, and the rest of it up to its line feed is dropped. Every byte is looked at once, and
// at most kMaxCommandLine bytes are ever held.
class LineFramer {
 public:
  using Handler = std::function<void(std::string_view)>;
  LineFramer(Handler onLine, Handler onOverLong);

  void feed(std::string_view bytes);
  // The end of input.
  void end();
  // Bytes held of the line not yet ended.
  size_t held() const { return line_.size(); }

 private:
  Handler onLine_;
  Handler onOverLong_;
  std::string line_;
  bool dropping_ = false;  // inside an over-long line, until its line feed
};

// Where the reader's bytes come from: standard input in the program, a scripted fake in tests.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // As read(2): the count read, 0 at the end of input, or -1 with errno set.
  virtual ssize_t read(char* buffer, size_t size) = 0;
};

class FdSource final : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  ssize_t read(char* buffer, size_t size) override;

 private:
  int fd_;
};

// Feeds `framer` from `source` until the end of input or a read error, then ends it.
void readLines(ByteSource& source, LineFramer& framer);

}  // namespace lumend
