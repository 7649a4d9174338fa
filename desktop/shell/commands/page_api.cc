#include "commands/page_api.h"

namespace zelk {
namespace {

// Texts from the native side are written into scripts as JSON with every non-ASCII character
// escaped, so that no byte sequence can end the literal; bad UTF-8 becomes U+FFFD.
template <class Json>
std::string scriptLiteral(const Json& value) {
  return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

}  // namespace

const std::string& pageApiScript() {
  static const std::string script = R"JS((() => {
  if (window.__ZELK__) return;
  const listeners = new Map();
  let nextListener = 1;
  const deliver = (event, payload) => {
    const handlers = listeners.get(event);
    if (!handlers) return;
    for (const handler of [...handlers.values()]) {
      try { handler({ event, payload }); } catch (e) { console.error(e); }
    }
  };
  Object.defineProperty(window, '__ZELK_EVENT__', { value: deliver });
  const post = (text) => window.webkit.messageHandlers.zelk.postMessage(text);
  const api = {
    invoke(cmd, args) {
      let text;
      try {
        text = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
      } catch (e) {
        return Promise.reject(String(e));
      }
      return post(text).then((reply) => {
        const answer = JSON.parse(reply);
        if (answer.ok) return answer.value;
        throw answer.error;
      }, (e) => { throw String(e && e.message ? e.message : e); });
    },
    listen(event, handler) {
      if (typeof handler !== 'function') return Promise.reject('listen needs a handler function');
      const id = nextListener++;
      let handlers = listeners.get(event);
      if (!handlers) listeners.set(event, handlers = new Map());
      handlers.set(id, handler);
      return Promise.resolve(() => { handlers.delete(id); });
    },
  };
  Object.defineProperty(window, '__ZELK__', { value: Object.freeze(api) });
})();
)JS";
  return script;
}

std::optional<Invocation> parseInvocation(const std::string& text) {
  nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
  if (!message.is_object()) return std::nullopt;
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) return std::nullopt;
  auto args = message.find("args");
  return Invocation{cmd->get<std::string>(), args == message.end() ? nlohmann::json::object() : *args};
}

std::string replyText(const CommandResult& result) {
  nlohmann::ordered_json reply = result.ok ? nlohmann::ordered_json{{"ok", true}, {"value", result.value}}
                                           : nlohmann::ordered_json{{"ok", false}, {"error", result.error}};
  return scriptLiteral(reply);
}

std::string eventPayloadText(const nlohmann::ordered_json& payload) { return scriptLiteral(payload); }

}  // namespace zelk
