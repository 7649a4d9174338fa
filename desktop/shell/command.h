// Webview commands: a page invokes a command by name with a JSON object of arguments and gets a
// JSON value back, or an error text. Arguments are read by key and type before a body runs; a
// missing key or a value of the wrong type fails the call with the argument error below.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelk {

class App;

struct CommandCall {
  App& app;
  std::string window;  // label of the calling window
  std::string command;
  const nlohmann::json& args;
};

// A command's outcome: a value, or an error text (the page's promise is rejected with it).
// The value keeps its keys in the order they were put in.
struct CommandResult {
  bool ok = true;
  nlohmann::ordered_json value;
  std::string error;

  static CommandResult success(nlohmann::ordered_json value = nullptr) { return {true, std::move(value), {}}; }
  static CommandResult failure(std::string error) { return {false, nullptr, std::move(error)}; }
};

// Thrown by the argument readers; the dispatcher turns it into the failed call.
struct ArgumentError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Argument readers: each throws ArgumentError naming the command and the key.
namespace args {
std::string text(const CommandCall& call, const char* key);
// The key is required; its value may also be null (none).
std::optional<std::string> optionalText(const CommandCall& call, const char* key);
uint32_t u32(const CommandCall& call, const char* key);
uint64_t u64(const CommandCall& call, const char* key);
std::vector<std::string> textList(const CommandCall& call, const char* key);
std::optional<std::vector<std::string>> optionalTextList(const CommandCall& call, const char* key);
const nlohmann::json& any(const CommandCall& call, const char* key);  // present, any value
}  // namespace args

// Where the outcome of a command that answers later goes: called once, from any thread.
using Answer = std::function<void(CommandResult)>;

struct Command {
  using Body = std::function<CommandResult(const CommandCall&)>;
  using Start = std::function<void(const CommandCall&, Answer)>;

  Command() = default;
  Command(bool async, Body body) : async(async), body(std::move(body)) {}
  // A command that answers later: it starts on the main thread in arrival order, as a synchronous
  // one does, and answers once its work is done, from whichever thread did it; for work that must
  // keep the order of the calls without holding the main loop. It may throw only before it hands
  // the answer on (the argument readers).
  explicit Command(Start start) : start(std::move(start)) {}

  // Synchronous commands run on the main thread in arrival order; asynchronous ones on a worker
  // and may finish in any order.
  bool async = false;
  Body body;
  Start start;  // set for a command that answers later, in place of `body`
};

class CommandTable {
 public:
  void add(const std::string& name, Command command) { commands_[name] = std::move(command); }
  // Null when the name is not in the table (the call is rejected without reaching a body).
  const Command* find(const std::string& name) const {
    auto it = commands_.find(name);
    return it == commands_.end() ? nullptr : &it->second;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : commands_) out.push_back(entry.first);
    return out;
  }
  // Runs a call: the argument errors and the body's outcome (an exception becomes its text). A
  // command that answers later is waited for.
  static CommandResult invoke(const Command& command, const CommandCall& call);
  // Runs a call and hands its outcome to `answer`: at once for a body, when the work is done for
  // a command that answers later.
  static void start(const Command& command, const CommandCall& call, Answer answer);

 private:
  std::map<std::string, Command> commands_;
};

}  // namespace zelk
