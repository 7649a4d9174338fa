// Feeds arbitrary bytes to a connection's reader path: the line framer in reads of up to
// 16384 bytes, then the request envelope with a handler that echoes, and the reply writer.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "service/connection.h"
#include "service/dispatch.h"
#include "service/line_framer.h"
#include "service/request_handler.h"

namespace {

class EchoHandler : public messagesd::RequestHandler {
 public:
  nlohmann::json handle(const std::string& op, const nlohmann::json& args) override {
    if (op == "fail") throw std::runtime_error("failed");
    return {{"op", op}, {"args", args}};
  }
  void startWatch(const nlohmann::json& id, const nlohmann::json&,
                  const std::shared_ptr<messagesd::Connection>& connection) override {
    connection->send({{"id", id}, {"ok", true}, {"result", {{"rowId", 0}}}});
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  ::close(fds[1]);  // replies fail to write; they are still built and serialised
  auto connection = std::make_shared<messagesd::Connection>(fds[0]);
  EchoHandler handler;
  messagesd::LineFramer framer;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    size_t n = std::min<size_t>(input.size(), 16384);
    bool open = framer.feed(input.substr(0, n), [&](std::string_view line) {
      messagesd::dispatchLine(line, connection, handler);
    });
    if (!open) break;
    input.remove_prefix(n);
  }
  connection->finish();
  return 0;
}
