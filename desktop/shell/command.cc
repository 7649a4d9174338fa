#include "command.h"

#include <future>
#include <memory>

namespace zelk {
namespace {

using nlohmann::json;

const json& member(const CommandCall& call, const char* key) {
  static const json missing;
  if (!call.args.is_object()) throw ArgumentError("invalid args for command `" + call.command + "`: not an object");
  auto it = call.args.find(key);
  if (it == call.args.end())
    throw ArgumentError("invalid args `" + std::string(key) + "` for command `" + call.command +
                        "`: command " + call.command + " missing required key " + key);
  return *it;
}

[[noreturn]] void wrongType(const CommandCall& call, const char* key, const char* expected, const json& value) {
  throw ArgumentError("invalid args `" + std::string(key) + "` for command `" + call.command +
                      "`: invalid type: " + value.type_name() + ", expected " + expected);
}

uint64_t unsignedIn(const CommandCall& call, const char* key, uint64_t max, const char* name) {
  const json& value = member(call, key);
  if (value.is_number_unsigned() && value.get<uint64_t>() <= max) return value.get<uint64_t>();
  if (value.is_number_integer() && value.get<int64_t>() >= 0 && static_cast<uint64_t>(value.get<int64_t>()) <= max)
    return static_cast<uint64_t>(value.get<int64_t>());
  wrongType(call, key, name, value);
}

std::vector<std::string> listOf(const CommandCall& call, const char* key, const json& value) {
  if (!value.is_array()) wrongType(call, key, "a sequence", value);
  std::vector<std::string> out;
  for (const auto& item : value) {
    if (!item.is_string()) wrongType(call, key, "a string", item);
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

namespace args {

std::string text(const CommandCall& call, const char* key) {
  const json& value = member(call, key);
  if (!value.is_string()) wrongType(call, key, "a string", value);
  return value.get<std::string>();
}

// The key must be there all the same: only its value may be null.
std::optional<std::string> optionalText(const CommandCall& call, const char* key) {
  if (member(call, key).is_null()) return std::nullopt;
  return text(call, key);
}

uint32_t u32(const CommandCall& call, const char* key) {
  return static_cast<uint32_t>(unsignedIn(call, key, UINT32_MAX, "u32"));
}

uint64_t u64(const CommandCall& call, const char* key) { return unsignedIn(call, key, UINT64_MAX, "u64"); }

std::vector<std::string> textList(const CommandCall& call, const char* key) {
  return listOf(call, key, member(call, key));
}

std::optional<std::vector<std::string>> optionalTextList(const CommandCall& call, const char* key) {
  if (member(call, key).is_null()) return std::nullopt;
  return textList(call, key);
}

const json& any(const CommandCall& call, const char* key) { return member(call, key); }

}  // namespace args

CommandResult CommandTable::invoke(const Command& command, const CommandCall& call) {
  if (command.start) {
    auto outcome = std::make_shared<std::promise<CommandResult>>();
    std::future<CommandResult> result = outcome->get_future();
    start(command, call, [outcome](CommandResult r) { outcome->set_value(std::move(r)); });
    return result.get();
  }
  try {
    return command.body(call);
  } catch (const ArgumentError& e) {
    return CommandResult::failure(e.what());
  } catch (const std::exception& e) {
    return CommandResult::failure(e.what());
  }
}

void CommandTable::start(const Command& command, const CommandCall& call, Answer answer) {
  if (!command.start) {
    answer(invoke(command, call));
    return;
  }
  try {
    command.start(call, answer);
  } catch (const std::exception& e) {
    answer(CommandResult::failure(e.what()));
  }
}

}  // namespace zelk
