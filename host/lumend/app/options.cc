#include "app/options.h"

#include <algorithm>
#include <charconv>
#include <climits>

namespace lumend {

const std::string_view kUsage =
    R"usage(usage: lumend [--source grpc|test-pattern] [--grpc host:port] [--token T] [--transport mmap|inband]
              [--bottom-up] [--max-size px] [--hevc] [--low-latency-rc] [--bitrate bps] [--fps n] [--stripes n] [--no-skip]
              [--pattern scroll|local|fling] [--cycle drag,fling,still ms] [--page screenshot.png[:top:bottom]] [--size WxH] [--frames n] [--stats] [--null]

Emulator display (gRPC streamScreenshot, RGBA8888) → VideoToolbox (hardware, real time, no B-frames,
no frame delay; --low-latency-rc opts into VT's low-latency rate control) → one encoder per horizontal stripe → stdout records
[u8 stripe][u8 flags][u64 ptsUs][u32 len][Annex-B] (flags: 1 config, 2 key, 0x20 stripe state, 0x40 group, 0x80 info JSON).
stdin commands: "key" | "key <stripe>" | "bitrate <bps>" | "quality <scale‰> <bps> <fps> <maxQP> [minQP]" |
"refine <stripe> <scale‰> <maxQP>" (adaptive quality, §8). SIGUSR1: key frame on every stripe.
The emulator must run with -grpc <port> (and -grpc-use-token); the endpoint/token are read from
its discovery file when --grpc/--token aren't given.)usage";

std::optional<int64_t> parseInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // Parsed as unsigned so that the most negative value, whose magnitude has no signed
  // counterpart, is still in range.
  uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (negative) {
    if (magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return static_cast<int64_t>(0 - magnitude);
  }
  if (magnitude > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

namespace {

struct MissingValue {
  std::string option;
};

class ArgList {
 public:
  explicit ArgList(std::vector<std::string> args) : args_(std::move(args)) {}

  bool flag(std::string_view name) {
    const auto it = std::find(args_.begin(), args_.end(), name);
    if (it == args_.end()) return false;
    args_.erase(it);
    return true;
  }

  // The argument after the first `name`, whatever it looks like; throws MissingValue when
  // `name` is the last argument.
  std::optional<std::string> take(std::string_view name) {
    const auto it = std::find(args_.begin(), args_.end(), name);
    if (it == args_.end()) return std::nullopt;
    if (it + 1 == args_.end()) throw MissingValue{std::string(name)};
    std::string value = *(it + 1);
    args_.erase(it, it + 2);
    return value;
  }

  const std::vector<std::string>& rest() const { return args_; }

 private:
  std::vector<std::string> args_;
};

// The pieces of `text` between `separator`s, empty ones dropped.
std::vector<std::string_view> splitPieces(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

std::vector<int64_t> integerPieces(std::string_view text, char separator) {
  std::vector<int64_t> values;
  for (std::string_view piece : splitPieces(text, separator)) {
    if (auto v = parseInteger(piece)) values.push_back(*v);
  }
  return values;
}

std::string quotedList(const std::vector<std::string>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ", ";
    out += "\"" + args[i] + "\"";
  }
  return out + "]";
}

ParseResult usageError(std::string err) {
  ParseResult r;
  r.err = std::move(err);
  r.exitCode = 2;
  return r;
}

}  // namespace

ParseResult parseOptions(std::vector<std::string> args) {
  ArgList list(std::move(args));
  if (list.flag("--help") || list.flag("-h")) {
    ParseResult r;
    r.out = std::string(kUsage) + "\n";
    return r;
  }

  Options o;
  try {
    if (auto v = list.take("--source")) o.source = *v;
    if (list.flag("--hevc")) o.config.codec = Codec::hevc;
    if (auto v = list.take("--codec")) {
      if (auto codec = codecFromText(*v)) o.config.codec = *codec;
    }
    if (auto v = list.take("--bitrate")) {
      if (auto n = parseInteger(*v)) o.config.bitRate = *n;
    }
    std::optional<int64_t> fps;
    if (auto v = list.take("--fps")) fps = parseInteger(*v);
    if (list.flag("--no-skip")) o.config.skipUnchanged = false;
    if (list.flag("--low-latency-rc")) o.config.lowLatencyRateControl = true;
    if (auto v = list.take("--stripes")) o.stripes = parseInteger(*v).value_or(1);
    if (auto v = list.take("--pattern")) {
      o.pattern = TestPattern::modeFromText(*v).value_or(TestPattern::Mode::scroll);
    }
    o.pageArg = list.take("--page");
    if (auto v = list.take("--cycle")) o.cycleArg = integerPieces(*v, ',');
    o.size = integerPieces(list.take("--size").value_or("1080x2346"), 'x');
    if (auto v = list.take("--frames")) o.maxFrames = parseInteger(*v).value_or(0);
    o.showStats = list.flag("--stats");
    o.discard = list.flag("--null");
    o.bottomUp = list.flag("--bottom-up");
    list.flag("--top-down");
    if (auto v = list.take("--transport")) o.transportArg = *v;
    o.grpcArg = list.take("--grpc");
    if (auto v = list.take("--max-size")) o.maxSizeArg = parseInteger(*v).value_or(0);
    o.tokenArg = list.take("--token");

    if (!list.rest().empty()) {
      return usageError("unknown arguments: " + quotedList(list.rest()) + "\n" +
                        std::string(kUsage) + "\n");
    }
    if (o.source != "grpc" && o.source != "test-pattern") return usageError(std::string(kUsage));
    if (fps) {
      // Below 1 the frame timing and the encoder sessions have no meaning.
      if (*fps < 1 || *fps > INT_MAX) return usageError("lumend: --fps must be from 1 to 2147483647\n");
      o.config.fps = static_cast<int>(*fps);
    }
  } catch (const MissingValue& missing) {
    return usageError(missing.option + " needs a value\n");
  }

  ParseResult r;
  r.options = std::move(o);
  return r;
}

}  // namespace lumend
