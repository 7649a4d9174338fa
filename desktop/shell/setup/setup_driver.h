// The native side of the setup window's installer: `setup_run` checks the page's options against
// a fixed allow-list, runs the host's setup tool (or replays a recorded stream) and relays what
// it writes as the events "setup-event", "setup-log" and "setup-exit" to every window. One call
// is one run, told apart by the run number that the call returns and every event carries.
//
// setup/ holds the setup window's native side: this driver, the window itself (setup_window.h)
// and the host API runs of its screens (host_api.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "command.h"

namespace zelk {

class App;

// Shown when the tool cannot be started; the same sentence ends a failed host API run.
extern const char kToolDidNotStart[];

// The longest line taken from the tool, in bytes. Its events are a few KiB at most; a longer line
// is a tool gone wrong, and it ends the reading of its stream as a read error does.
inline constexpr size_t kMaxSetupLine = 1 << 20;

// How many of a run's events may be on their way to the pages, sent and not yet taken; the run's
// readers wait for room, and the tool with them.
inline constexpr size_t kUntakenSetupEvents = 16;

struct SetupArgs {
  std::vector<std::string> accepted;  // what passed the allow-list, then "--json"
  std::vector<std::string> steps;     // the value after each "--only", in order
};

// The accepted arguments, or the error text of the first one that breaks the rules.
std::variant<SetupArgs, std::string> checkSetupArgs(const std::vector<std::string>& args, bool live);

// Takes a run number, checks the arguments and starts the run; answers as soon as the tool (or
// the replay) has started.
CommandResult setupRun(App& app, const std::vector<std::string>& args,
                       const std::optional<std::vector<std::string>>& keys);

// The pause between the events of a replay.
extern int replayPauseMs;

}  // namespace zelk
