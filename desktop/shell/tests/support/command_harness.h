// An app over a recording shell with the app's whole command table, so that a test calls commands
// as a page does: by name, with JSON arguments, from a window.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "app_handle.h"
#include "commands/table.h"
#include "fake_shell.h"

namespace zelk::testing {

struct CommandHarness {
  FakeShell shell;
  App app;
  CommandTable table = makeCommandTable();

  explicit CommandHarness(Config config = {}) : app(std::move(config), shell) {}

  // The call's outcome; a failure naming the command when the table has none of that name.
  CommandResult call(const std::string& name, const nlohmann::json& args = nlohmann::json::object(),
                     const std::string& window = "main");
};

}  // namespace zelk::testing
