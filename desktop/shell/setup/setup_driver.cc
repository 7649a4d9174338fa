#include "setup/setup_driver.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <algorithm>
#include <sstream>
#include <thread>

#include "app_handle.h"
#include "host/host.h"
#include "platform/file_io.h"
#include "platform/json_depth.h"
#include "platform/process.h"
#include "platform/utf8_text.h"
#include "setup/event_pacer.h"

namespace zelk {

using nlohmann::ordered_json;

const char kToolDidNotStart[] =
    "Zelk's setup tool didn't start. Reinstall Zelk from https://zelk.tarnwick.com.";
int replayPauseMs = 40;

namespace {

// A recorded setup run is a few hundred lines; a stream far past that is not one.
constexpr uint64_t kMaxRecordingBytes = 64 << 20;

// Every allowed character is ASCII, so counting bytes counts characters.
bool allOf(const std::string& value, size_t maxChars, bool (*ok)(char)) {
  if (value.empty() || value.size() > maxChars) return false;
  for (char c : value)
    if (!ok(c)) return false;
  return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isStepChar(char c) { return (c >= 'a' && c <= 'z') || c == '-'; }

ordered_json runEvent(uint32_t run, ordered_json value) {
  ordered_json payload;
  payload["run"] = run;
  payload["event"] = std::move(value);
  return payload;
}

ordered_json exitEvent(uint32_t run, int32_t code) {
  ordered_json payload;
  payload["run"] = run;
  payload["code"] = code;
  return payload;
}

// A line nested past the shared bound is passed over as one that does not parse: the payload is
// written out again for the pages on the reader's thread, recursing once a level.
std::optional<ordered_json> parseLine(const std::string& line) {
  if (nestedTooDeep(line)) return std::nullopt;
  ordered_json value = ordered_json::parse(line, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// A run's thread body that no exception leaves (one could only be running out of memory while
// sending an event); the run then simply ends.
template <class... Args>
auto guarded(void (*body)(Args...)) {
  return [body](Args... args) {
    try {
      body(std::forward<Args>(args)...);
    } catch (...) {
    }
  };
}

void replay(App& app, uint32_t run, std::string path, std::vector<std::string> steps) {
  EventPacer events(app.shell(), kUntakenSetupEvents);
  std::string text = readWholeFile(path, kMaxRecordingBytes).value_or("");
  if (!isValidUtf8(text)) text.clear();
  for (const std::string& line : splitLines(text)) {
    auto value = parseLine(line);
    if (!value) continue;
    if (value->is_object() && value->contains("step") && (*value)["step"].is_string() && !steps.empty() &&
        std::find(steps.begin(), steps.end(), (*value)["step"].get<std::string>()) == steps.end())
      continue;
    std::this_thread::sleep_for(std::chrono::milliseconds(replayPauseMs));
    events.emitAll("setup-event", runEvent(run, std::move(*value)));
  }
  events.emitAll("setup-exit", exitEvent(run, 0));
}

// A line that is not valid UTF-8, or longer than kMaxSetupLine, ends the reading, as a failed read
// would.
void readLog(std::shared_ptr<EventPacer> events, uint32_t run, int fd) {
  LineReader reader(fd, kMaxSetupLine);
  while (auto line = reader.next()) {
    if (!isValidUtf8(*line)) break;
    events->emitAll("setup-log", runEvent(run, *line));
  }
  ::close(fd);
}

void readEvents(std::shared_ptr<EventPacer> events, uint32_t run, std::shared_ptr<Child> child, int fd) {
  LineReader reader(fd, kMaxSetupLine);
  while (auto line = reader.next()) {
    if (!isValidUtf8(*line)) break;
    if (auto value = parseLine(*line)) events->emitAll("setup-event", runEvent(run, std::move(*value)));
  }
  ::close(fd);
  events->emitAll("setup-exit", exitEvent(run, child->wait()));
}

}  // namespace

std::variant<SetupArgs, std::string> checkSetupArgs(const std::vector<std::string>& args, bool live) {
  SetupArgs out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--xai-key-stdin" || arg == "--anthropic-key-stdin" || arg == "--gaps-enroll-secret-stdin" ||
        arg == "--accept-android-licenses" || arg == "--no-device-probes") {
      out.accepted.push_back(arg);
    } else if (arg == "--https-port" || arg == "--wait-for-user") {
      if (i + 1 >= args.size()) return arg + " needs a number";
      const std::string& value = args[++i];
      if (!allOf(value, 7, isDigit)) return "bad number " + value;
      out.accepted.push_back(arg);
      out.accepted.push_back(value);
    } else if (arg == "--only" || arg == "--from") {
      if (i + 1 >= args.size()) return arg + " needs a step";
      const std::string& value = args[++i];
      if (!allOf(value, 39, isStepChar)) return "bad step " + value;
      out.accepted.push_back(arg);
      out.accepted.push_back(value);
      if (arg == "--only") out.steps.push_back(value);
    } else if (arg == "--apply") {
      if (live) out.accepted.push_back(arg);
    } else {
      return "unsupported argument " + arg;
    }
  }
  out.accepted.push_back("--json");
  return out;
}

CommandResult setupRun(App& app, const std::vector<std::string>& args,
                       const std::optional<std::vector<std::string>>& keys) {
  const uint32_t run = RUN_ID.fetch_add(1) + 1;
  const Config& config = app.config();
  auto checked = checkSetupArgs(args, config.live);
  if (auto* error = std::get_if<std::string>(&checked)) return CommandResult::failure(*error);
  SetupArgs& accepted = std::get<SetupArgs>(checked);

  if (config.fakeStream) {
    std::thread(guarded(replay), std::ref(app), run, *config.fakeStream, std::move(accepted.steps)).detach();
    return CommandResult::success(run);
  }

  SpawnOptions options;
  options.argv = {config.cvBin, "setup"};
  options.argv.insert(options.argv.end(), accepted.accepted.begin(), accepted.accepted.end());
  options.path = guiPath();
  options.in = keys ? Stream::Pipe : Stream::Null;
  options.out = Stream::Pipe;
  options.err = Stream::Pipe;
  std::string error;
  auto started = Child::spawn(options, &error);
  if (!started) {
    std::cerr << "couldn't start " << config.cvBin << ": " << error << "\n";
    return CommandResult::failure(kToolDidNotStart);
  }
  auto child = std::make_shared<Child>(std::move(*started));
  if (keys) {
    std::string text;
    for (size_t i = 0; i < keys->size(); ++i) text += (i ? "\n" : "") + (*keys)[i];
    if (auto failure = child->writeAndCloseStdin(text)) {
      // The child is left to itself with its pipes closed; it is only reaped.
      ::close(child->releaseStdout());
      ::close(child->releaseStderr());
      std::thread([child] { child->wait(); }).detach();
      return CommandResult::failure(*failure);
    }
  }
  int err = child->releaseStderr();
  int out = child->releaseStdout();
  auto events = std::make_shared<EventPacer>(app.shell(), kUntakenSetupEvents);
  std::thread(guarded(readLog), events, run, err).detach();
  std::thread(guarded(readEvents), events, run, child, out).detach();
  return CommandResult::success(run);
}

}  // namespace zelk
