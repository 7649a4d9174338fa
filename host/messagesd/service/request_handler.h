// RequestHandler is what the socket server hands each parsed request to: the operations for
// every op but "watch", and the watch streams for "watch". Tests of the transport put a fake
// here; the server's own handler runs the real operations.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace messagesd {

class Connection;

class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  // The operation's result object; throws HelperError or any other exception.
  virtual nlohmann::json handle(const std::string& op, const nlohmann::json& args) = 0;
  // Writes the watch's start reply and later events on `connection` itself; never throws.
  virtual void startWatch(const nlohmann::json& id, const nlohmann::json& args,
                          const std::shared_ptr<Connection>& connection) = 0;
};

}  // namespace messagesd
