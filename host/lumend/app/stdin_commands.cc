#include "app/stdin_commands.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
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

void readLines(int fd, const std::function<void(std::string_view)>& onLine) {
  std::string pending;
  char buffer[4096];
  // Only a carriage return right before the line feed belongs to the line end.
  auto emit = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    onLine(line);
  };
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      emit(std::string_view(pending).substr(start, nl - start));
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) onLine(pending);
}

}  // namespace lumend
