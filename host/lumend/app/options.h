// The lumend command line: the options taken out of the argument list one by one (only the
// first occurrence of each counts), the values they set, and the usage errors, all decided
// here before the process starts any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/encoder_config.h"
#include "core/pattern.h"

namespace lumend {

// The usage text, without a newline at its end.
extern const std::string_view kUsage;

// A whole decimal number with an optional leading "+" or "-" and nothing else, in the 64-bit
// signed range; none otherwise.
std::optional<int64_t> parseInteger(std::string_view text);

// The pieces of `text` between `separator`s, empty pieces dropped.
std::vector<std::string_view> splitPieces(std::string_view text, char separator);

struct Options {
  std::string source = "grpc";
  EncoderConfig config;
  int64_t stripes = 1;
  TestPattern::Mode pattern = TestPattern::Mode::scroll;
  std::optional<std::string> pageArg;
  std::vector<int64_t> cycleArg;
  std::vector<int64_t> size = {1080, 2346};
  int64_t maxFrames = 0;
  bool showStats = false;
  bool discard = false;  // --null: the record writer is disabled
  bool bottomUp = false;
  std::string transportArg = "mmap";
  std::optional<std::string> grpcArg;
  int64_t maxSizeArg = 0;
  std::optional<std::string> tokenArg;
};

// What parsing decided: either options to run with, or text to print and an exit code.
struct ParseResult {
  std::optional<Options> options;
  std::string out;  // for standard output
  std::string err;  // for standard error
  int exitCode = 0;
};

// `args` are the process arguments without the program path.
ParseResult parseOptions(std::vector<std::string> args);

}  // namespace lumend
