// Console is what a mode sees of its process: standard output and error, each text written in
// one piece, and lines from standard input. ProcessConsole is the real one; tests record.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace messagesd {

class Console {
 public:
  virtual ~Console() = default;
  virtual void out(const std::string& text) = 0;
  virtual void err(const std::string& text) = 0;
  // The next line without its "\n"; a last line without one counts; none at the end of input.
  virtual std::optional<std::string> readLine() = 0;
};

class ProcessConsole : public Console {
 public:
  void out(const std::string& text) override;
  void err(const std::string& text) override;
  std::optional<std::string> readLine() override;
};

// Writes "zelk-messages: " + message + "\n" to standard error and gives back `code`, the exit
// code the caller ends with.
int fail(Console& console, const std::string& message, int code);

// Writes the object as compact JSON with sorted keys and "\n"; nothing when it cannot be
// serialised (for example a text that is not UTF-8).
void printJSON(Console& console, const nlohmann::json& object);

}  // namespace messagesd
