// The page side of commands and events. Every page gets pageApiScript() before its own scripts:
//   window.__ZELK__.invoke(command, args) -> Promise of the JSON result, rejected with the error text;
//   window.__ZELK__.listen(event, handler) -> Promise of an unlisten function; handler({event, payload}).
// An invocation travels to the native side as the JSON text {"cmd", "args"} on the script message
// handler named kPageMessageHandler, which answers with replyText(); events arrive as a call of
// kEventFunction.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "command.h"

namespace zelk {

inline constexpr const char* kPageMessageHandler = "zelk";

const std::string& pageApiScript();

struct Invocation {
  std::string command;
  nlohmann::json args;
};
// None when the text is not an object {"cmd": text, "args": any}.
std::optional<Invocation> parseInvocation(const std::string& text);

// The JSON text the page's invoke promise settles on.
std::string replyText(const CommandResult& result);

// The body of the function that hands {event, payload} to the page's listeners of `event`, called
// with the arguments `event` (the name) and `payload` (eventPayloadText). The same body for every
// event: a page's engine keeps each distinct script it was given to run, so a script of its own
// for each event would grow the page with every event it hears.
inline constexpr const char* kEventFunction =
    "window.__ZELK_EVENT__ && window.__ZELK_EVENT__(event, JSON.parse(payload));";

// The payload as JSON text in ASCII: every other character escaped, bad UTF-8 as U+FFFD.
std::string eventPayloadText(const nlohmann::ordered_json& payload);

}  // namespace zelk
