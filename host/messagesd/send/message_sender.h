// MessageSender asks the Messages app to send a text into an existing chat (by guid) or to a
// participant address. Exactly one of `chat` and `participant` is set. Throws HelperError
// ("send_failed", "automation_denied") or std::system_error when the program cannot start.
#pragma once

#include <optional>
#include <string>

namespace messagesd {

class MessageSender {
 public:
  virtual ~MessageSender() = default;
  virtual void send(const std::string& text, const std::optional<std::string>& chat,
                    const std::optional<std::string>& participant) = 0;
};

}  // namespace messagesd
