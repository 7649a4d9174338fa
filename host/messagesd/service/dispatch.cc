/*
 * Turns one request line into exactly one reply on the connection, or for "watch" hands the
 * connection to the handler, which writes its own replies. Before parsing, nestingDepth refuses
 * overly deep input; the parsed object is split into id, op and args, and the handler's result or
 * exception becomes the reply envelope.
 */
#include "service/dispatch.h"

#include <algorithm>
#include <exception>

#include "base/helper_error.h"
#include "service/connection.h"
#include "service/request_handler.h"

namespace messagesd {

using nlohmann::json;

json notAnObjectReply() { return errorReply(nullptr, "bad_request", "not a JSON object"); }

json errorReply(const json& id, const std::string& code, const std::string& message) {
  return json{{"id", id}, {"ok", false}, {"error", {{"code", code}, {"message", message}}}};
}

// Counts brackets only outside strings, where a backslash hides the next character: for
// {"a":["]",[1]]} the "]" in the string is skipped and the answer is 3. Unmatched closers can push
// depth below zero without lowering deepest.
int nestingDepth(std::string_view line, int limit) {
  int depth = 0, deepest = 0;
  bool inString = false, escaped = false;
  for (char c : line) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      // Returns as soon as the limit is passed, so a long, deep line is not scanned to its end.
      if (deepest > limit) return deepest;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

void dispatchLine(std::string_view line, const std::shared_ptr<Connection>& connection,
                  RequestHandler& handler) {
  try {
    if (nestingDepth(line, kMaxRequestDepth) > kMaxRequestDepth) {
      connection->send(errorReply(nullptr, "bad_request", "request nested too deeply"));
      return;
    }
    // No exceptions from the parser: text that is not JSON, or not UTF-8, is discarded.
    json request = json::parse(line.begin(), line.end(), nullptr, false);
    if (!request.is_object()) {
      connection->send(notAnObjectReply());
      return;
    }
    json id = request.contains("id") ? std::move(request["id"]) : json(nullptr);
    std::string op;
    if (auto it = request.find("op"); it != request.end() && it->is_string()) op = it->get<std::string>();
    json args = json::object();
    if (auto it = request.find("args"); it != request.end() && it->is_object()) args = std::move(*it);

    if (op == "watch") {
      handler.startWatch(id, args, connection);
      return;
    }
    try {
      json result = handler.handle(op, args);
      connection->send(json{{"id", id}, {"ok", true}, {"result", std::move(result)}});
    } catch (const HelperError& e) {
      connection->send(errorReply(id, e.code(), e.message()));
    } catch (const std::exception& e) {
      // Any other exception, and anything thrown that is not an exception, is reported under the
      // code "db".
      connection->send(errorReply(id, "db", e.what()));
    } catch (...) {
      connection->send(errorReply(id, "db", "unknown failure"));
    }
  } catch (...) {
    // Only allocation failures can reach here; the connection thread must live on.
  }
}

}  // namespace messagesd
