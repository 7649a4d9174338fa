// Watch streams: after a start reply that fixes the cursor (a message row id), one "watch"
// thread per stream polls the database every pollInterval seconds over a fresh connection and
// writes, on the requesting connection, one "message" event per new incoming message, a
// "cursor" event whenever the cursor moves, one "error" event per distinct failure message and
// "resumed" when a poll succeeds again. A stream ends at its next poll once its connection is
// closed, the server was stopped or no longer exists; it never writes past a closed connection.
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

namespace messagesd {

class Connection;
class ServerContext;

// Checks the database, writes the start reply or the start failure, and starts the thread.
// Never throws.
void startWatch(const std::shared_ptr<ServerContext>& server, const nlohmann::json& id, const nlohmann::json& args,
                const std::shared_ptr<Connection>& connection);

}  // namespace messagesd
