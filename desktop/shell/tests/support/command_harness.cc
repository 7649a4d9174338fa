#include "tests/support/command_harness.h"

namespace zelk::testing {

CommandResult CommandHarness::call(const std::string& name, const nlohmann::json& args, const std::string& window) {
  const Command* command = table.find(name);
  if (!command) return CommandResult::failure("no command " + name);
  return CommandTable::invoke(*command, CommandCall{app, window, name, args});
}

}  // namespace zelk::testing
