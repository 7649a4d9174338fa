// Operations runs the socket operations of one server, each on the requesting connection's
// thread: it reads and clamps the arguments, opens its own read-only database connection and
// chat store for the one request, adds contact names and returns the result object, or throws
// (HelperError, or another failure the envelope reports as "db"). "watch" is handed to the
// watch streams. Log lines name attachment kinds and sizes, never texts, names or paths.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/request_handler.h"
#include "store/attachment_ref.h"

namespace messagesd {

class ChatStore;
class ServerContext;

class Operations : public RequestHandler {
 public:
  // The server owns its operations and outlives them.
  explicit Operations(ServerContext& server) : server_(server) {}

  nlohmann::json handle(const std::string& op, const nlohmann::json& args) override;
  void startWatch(const nlohmann::json& id, const nlohmann::json& args,
                  const std::shared_ptr<Connection>& connection) override;

 private:
  nlohmann::json status();
  nlohmann::json threadsRecent(const nlohmann::json& args);
  nlohmann::json threadRead(const nlohmann::json& args);
  nlohmann::json search(const nlohmann::json& args);
  nlohmann::json contactsResolve(const nlohmann::json& args);
  nlohmann::json contactsList();
  nlohmann::json selfHandles();
  nlohmann::json callsRecent(const nlohmann::json& args);
  nlohmann::json send(const nlohmann::json& args);
  // The attachment a request names (messageId, index), with the request's window and lists.
  AttachmentRef lookupAttachment(const nlohmann::json& args, int64_t messageId);
  nlohmann::json attachmentRead(const nlohmann::json& args);
  nlohmann::json attachmentFile(const nlohmann::json& args);

  ChatStore openStore();
  // Adds "names" (handle as given -> display name) for the unique handles, when any is known.
  nlohmann::json withNames(nlohmann::json result, const std::vector<std::string>& handles);

  ServerContext& server_;
};

}  // namespace messagesd
