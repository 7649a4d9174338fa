#include "app/run_events.h"

#include <cctype>

namespace zelk {
namespace {

// RFC 3986: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) followed by ":".
std::optional<std::string> schemeOf(const std::string& url) {
  size_t colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  if (!std::isalpha(static_cast<unsigned char>(url[0]))) return std::nullopt;
  std::string scheme;
  for (size_t i = 0; i < colon; ++i) {
    unsigned char c = url[i];
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    scheme.push_back(static_cast<char>(std::tolower(c)));
  }
  return scheme;
}

}  // namespace

std::vector<std::string> urlArguments(const std::vector<std::string>& arguments) {
  std::vector<std::string> out;
  for (const auto& argument : arguments)
    if (schemeOf(argument)) out.push_back(argument);
  return out;
}

bool exitAllowed(std::optional<int> code, bool quitting) { return code.has_value() || quitting; }

}  // namespace zelk
