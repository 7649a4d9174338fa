// What the app opens first once its event loop is ready, from ZELK_SCREEN, "--background" and
// whether the host counts as installed. Pure, so that every combination is testable without a
// toolkit; the start-up code acts on the answer.
#pragma once

#include <optional>
#include <string>

#include "config.h"

namespace zelk {

struct FirstWindow {
  enum class Kind { None, Setup, Chat, Settings };
  Kind kind = Kind::None;
  // Setup: the page to open (none: the welcome page). Settings: the pane (none: no pane).
  std::optional<std::string> page;

  bool operator==(const FirstWindow&) const = default;
};

// `launchAgentExists`: the host's launch-agent file exists as a regular file. It only counts for a
// live copy running from its bundle; any other copy counts as installed.
FirstWindow firstWindow(const Config& config, bool background, bool launchAgentExists);

// The window of a start that ZELK_SCREEN does not name: the setup window at its first page, or
// nothing for "--background" when the host counts as installed. A start that finds the app already
// running asks it for this window (the setup window as its Open entry shows it), whatever
// ZELK_SCREEN says: that names only the first window of a run.
FirstWindow defaultWindow(const Config& config, bool background, bool launchAgentExists);

// The ZELK_SCREEN rule alone: "chat", "settings[:pane]" or a setup page.
FirstWindow screenWindow(const std::string& screen);

}  // namespace zelk
