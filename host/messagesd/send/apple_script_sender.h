// AppleScriptSender asks the Messages app to send by running a fixed 13-line script through
// osascript: the script lines as "-e" options, then "--" and the three script arguments (text,
// "chat" or "participant", target), so a text that begins with "-" is never read as an option.
// The child gets 45 seconds; its error text decides between automation_denied and
// send_failed. Stateless: each call runs one child and reaps it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "send/message_sender.h"

namespace messagesd {

class AppleScriptSender : public MessageSender {
 public:
  static constexpr const char* kProgram = "/usr/bin/osascript";

  // `program` and `deadline` differ from the defaults only in tests.
  explicit AppleScriptSender(std::string program = kProgram,
                             std::chrono::milliseconds deadline = std::chrono::seconds(45));

  // Throws HelperError send_failed or automation_denied, or std::system_error when the
  // program cannot be started.
  void send(const std::string& text, const std::optional<std::string>& chat,
            const std::optional<std::string>& participant) override;

  // The program's arguments for one send.
  static std::vector<std::string> arguments(const std::string& text, const std::optional<std::string>& chat,
                                            const std::optional<std::string>& participant);

 private:
  std::string program_;
  std::chrono::milliseconds deadline_;
};

}  // namespace messagesd
