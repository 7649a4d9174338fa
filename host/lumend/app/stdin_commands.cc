#include "app/stdin_commands.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <utility>
#include <vector>

#include "app/options.h"

namespace lumend {
namespace {

std::vector<int64_t> integersAfterFirst(const std::vector<std::string_view>& w) {
  std::vector<int64_t> out;
  for (size_t i = 1; i < w.size(); ++i) {
    if (auto v = parseInteger(w[i])) out.push_back(*v);
  }
  return out;
}

int clampInt(int64_t v, int64_t lo, int64_t hi) { return static_cast<int>(std::clamp(v, lo, hi)); }

// A stripe id beyond int still names no stripe, and INT_MIN/INT_MAX name none either.
int stripeId(int64_t v) { return clampInt(v, INT_MIN, INT_MAX); }

}  // namespace

StdinCommand parseCommand(std::string_view line, int configuredFps) {
  // Only the space separates words: a tab stays inside one.
  const std::vector<std::string_view> w = splitPieces(line, ' ');
  if (w.empty()) return UnknownCommand{};
  const std::string_view name = w[0];
  if (name == "key") {
    if (w.size() >= 2) {
      if (auto id = parseInteger(w[1])) return KeyCommand{stripeId(*id)};
    }
    return KeyCommand{};
  }
  if (name == "bitrate") {
    if (w.size() >= 2) {
      if (auto n = parseInteger(w[1])) return BitRateCommand{*n};
    }
    return IgnoredCommand{};
  }
  if (name == "quality") {
    const std::vector<int64_t> v = integersAfterFirst(w);
    if (v.size() < 4) return IgnoredCommand{};
    QualityCommand q;
    q.scale = clampInt(v[0], 125, 1000);
    q.bitRate = std::max<int64_t>(v[1], 50000);
    q.fps = static_cast<int>(std::max<int64_t>(std::min<int64_t>(v[2], configuredFps), 1));
    q.maxQP = clampInt(v[3], 0, 51);
    q.minQP = v.size() == 4 ? 0 : clampInt(v[4], 0, 51);
    return q;
  }
  if (name == "refine") {
    const std::vector<int64_t> v = integersAfterFirst(w);
    if (v.size() != 3) return IgnoredCommand{};
    return RefineCommand{stripeId(v[0]), clampInt(v[1], 125, 1000), clampInt(v[2], 0, 51)};
  }
  return UnknownCommand{};
}

void runCommand(std::string_view line, int configuredFps, EncoderControl& encoder,
                const std::function<void(std::string_view)>& report) {
  const StdinCommand command = parseCommand(line, configuredFps);
  if (auto* c = std::get_if<KeyCommand>(&command)) {
    encoder.requestKeyframe(c->stripe);
  } else if (auto* c = std::get_if<BitRateCommand>(&command)) {
    encoder.setBitRate(c->bitRate);
  } else if (auto* c = std::get_if<QualityCommand>(&command)) {
    encoder.setQuality(c->scale, c->bitRate, c->fps, c->maxQP, c->minQP);
  } else if (auto* c = std::get_if<RefineCommand>(&command)) {
    encoder.refine(c->stripe, c->scale, c->maxQP);
  } else if (std::holds_alternative<UnknownCommand>(command)) {
    report("lumend: unknown command " + std::string(line) + "\n");
  }
}

void reportOverLongLine(std::string_view start, const std::function<void(std::string_view)>& report) {
  report("lumend: unknown command " + std::string(start) + "…\n");
}

LineFramer::LineFramer(Handler onLine, Handler onOverLong)
    : onLine_(std::move(onLine)), onOverLong_(std::move(onOverLong)) {
  line_.reserve(kMaxCommandLine);
}

void LineFramer::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const size_t nl = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, nl);
    if (!dropping_) {
      if (piece.size() > kMaxCommandLine - line_.size()) {
        std::string start = line_.substr(0, kOverLongEcho);
        start.append(piece.substr(0, kOverLongEcho - start.size()));
        line_.clear();
        dropping_ = true;
        onOverLong_(start);
      } else {
        line_.append(piece);
      }
    }
    if (nl == std::string_view::npos) return;
    if (!dropping_) {
      // Only a carriage return right before the line feed belongs to the line end.
      std::string_view line = line_;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      onLine_(line);
    }
    line_.clear();
    dropping_ = false;
    bytes.remove_prefix(nl + 1);
  }
}

void LineFramer::end() {
  if (!dropping_ && !line_.empty()) onLine_(line_);
  line_.clear();
  dropping_ = false;
}

ssize_t FdSource::read(char* buffer, size_t size) { return ::read(fd_, buffer, size); }

void readLines(ByteSource& source, LineFramer& framer) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = source.read(buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    framer.feed(std::string_view(buffer, static_cast<size_t>(n)));
  }
  framer.end();
}

}  // namespace lumend
