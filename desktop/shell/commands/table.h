// The table of every webview command the pages may invoke (command.h): one entry per name, whose
// body lives with the part that owns it. This folder holds what runs them: the table, its
// dispatcher (command_dispatch.h), the page side of commands and events (page_api.h) and the
// bodies of the start-up and host-control commands (app_commands.h).
#pragma once

#include "command.h"

namespace zelk {

// The whole table of the app's commands.
CommandTable makeCommandTable();

}  // namespace zelk
