#include "app/senders.h"

#include "core/helper_error.h"

namespace messagesd {
namespace {

class MissingSender : public MessageSender {
 public:
  void send(const std::string&, const std::optional<std::string>&, const std::optional<std::string>&) override {
    throw HelperError("send_failed", "sending is not available in this build");
  }
};

}  // namespace

std::unique_ptr<MessageSender> makeSender() { return std::make_unique<MissingSender>(); }

}  // namespace messagesd
