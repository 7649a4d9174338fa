// The request and reply envelope: one request line in, one reply line out.
// Request {id, op, args}: `id` is echoed unchanged (absent is null), `op` not a text counts as
// "", `args` not an object counts as {}. Replies are {id, ok: true, result} or
// {id, ok: false, error: {code, message}}; a line that is not a JSON object gets a fixed reply.
#pragma once

#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

namespace messagesd {

class Connection;
class RequestHandler;

// Requests nested deeper than this are refused before parsing: copying and writing JSON
// recurses once per level, and a line within the size limit could nest some 40000 levels.
inline constexpr int kMaxRequestDepth = 256;

// The deepest nesting of arrays and objects in `line`, strings skipped; stops counting past
// `limit`.
int nestingDepth(std::string_view line, int limit);

// {"id":null,"ok":false,"error":{"code":"bad_request","message":"not a JSON object"}}
nlohmann::json notAnObjectReply();
nlohmann::json errorReply(const nlohmann::json& id, const std::string& code, const std::string& message);

// Parses one line and answers it on `connection`; never throws.
void dispatchLine(std::string_view line, const std::shared_ptr<Connection>& connection,
                  RequestHandler& handler);

}  // namespace messagesd
