// HelperError is the failure value of every operation of zelk-messages: a short snake_case
// code and a message shown to users unchanged. Clients of the socket see both.
#pragma once

#include <exception>
#include <string>

namespace messagesd {

class HelperError : public std::exception {
 public:
  HelperError(std::string code, std::string message)
      : code_(std::move(code)), message_(std::move(message)), description_(code_ + ": " + message_) {}

  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  // "code: message".
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  std::string code_;
  std::string message_;
  std::string description_;
};

}  // namespace messagesd
