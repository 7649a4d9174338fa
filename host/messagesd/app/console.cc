#include "app/console.h"

#include <unistd.h>

#include <cerrno>

namespace messagesd {
namespace {

void writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

void ProcessConsole::out(const std::string& text) { writeAll(STDOUT_FILENO, text); }
void ProcessConsole::err(const std::string& text) { writeAll(STDERR_FILENO, text); }

std::optional<std::string> ProcessConsole::readLine() {
  // Byte by byte, so nothing after the line is taken from standard input.
  std::string line;
  bool any = false;
  for (;;) {
    char c;
    ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    any = true;
    if (c == '\n') break;
    line.push_back(c);
  }
  if (!any) return std::nullopt;
  return line;
}

int fail(Console& console, const std::string& message, int code) {
  console.err("zelk-messages: " + message + "\n");
  return code;
}

void printJSON(Console& console, const nlohmann::json& object) {
  std::string text;
  try {
    text = object.dump();
  } catch (const nlohmann::json::exception&) {
    return;
  }
  console.out(text + "\n");
}

}  // namespace messagesd
