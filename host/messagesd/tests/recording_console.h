// A Console that records what a mode wrote and answers its reads from a script of lines.
#pragma once

#include <deque>
#include <optional>
#include <string>

#include "app/console.h"

namespace messagesd::testing {

class RecordingConsole : public Console {
 public:
  explicit RecordingConsole(std::deque<std::string> input = {}) : input_(std::move(input)) {}
  void out(const std::string& text) override { outText += text; }
  void err(const std::string& text) override { errText += text; }
  std::optional<std::string> readLine() override {
    ++reads;
    if (input_.empty()) return std::nullopt;
    std::string line = input_.front();
    input_.pop_front();
    return line;
  }

  std::string outText;
  std::string errText;
  int reads = 0;

 private:
  std::deque<std::string> input_;
};

}  // namespace messagesd::testing
