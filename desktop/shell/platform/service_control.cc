#include "platform/service_control.h"

#include <mutex>

#include "platform/utf8_text.h"

namespace zelk {
namespace {

std::mutex serviceControlLock;
std::string& defaultSlot() {
  static std::string program = ServiceControl::kSystemProgram;
  return program;
}

}  // namespace

void ServiceControl::setDefaultProgram(std::string program) {
  std::lock_guard<std::mutex> guard(serviceControlLock);
  defaultSlot() = std::move(program);
}

std::string ServiceControl::defaultProgram() {
  std::lock_guard<std::mutex> guard(serviceControlLock);
  return defaultSlot();
}

ServiceControl::ServiceControl() : program_(defaultProgram()) {}

std::string ServiceControl::unitOf(const std::string& target) {
  size_t slash = target.rfind('/');
  return (slash == std::string::npos ? target : target.substr(slash + 1)) + ".service";
}

LimitedRun ServiceControl::restart(const std::string& target) const {
  return runWithLimit({program_, "--user", "restart", unitOf(target)}, restartLimit_);
}

std::optional<unsigned> ServiceControl::runCount(const std::string& label) const {
  RunResult r = runToEnd({{program_, "--user", "show", "-p", "NRestarts", "--value", unitOf(label)},
                          std::nullopt, Stream::Null, Stream::Pipe, Stream::Null});
  if (!r.started || r.status != 0) return std::nullopt;
  std::string_view text = trimWhitespace(r.out);
  if (text.empty() || text.size() > 9) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

}  // namespace zelk
