#include "run_events.h"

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

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percentDecoded(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hexValue(text[i + 1]), low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    char c = static_cast<char>(high * 16 + low);
    if (c == '\0') return std::nullopt;
    out.push_back(c);
    i += 2;
  }
  return out;
}

bool equalsIgnoringCase(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i]; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  return i == a.size() && !b[i];
}

std::optional<std::string> localPath(const std::string& url) {
  auto scheme = schemeOf(url);
  if (!scheme || *scheme != "file") return std::nullopt;
  std::string rest = url.substr(5);
  // A query or fragment is not part of the path.
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string path;
  if (rest.rfind("//", 0) == 0) {
    size_t slash = rest.find('/', 2);
    std::string host = rest.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
    if (!host.empty() && !equalsIgnoringCase(host, "localhost")) return std::nullopt;
    path = slash == std::string::npos ? "/" : rest.substr(slash);
  } else if (rest.rfind("/", 0) == 0) {
    path = rest;  // "file:/tmp/x"
  } else {
    return std::nullopt;  // a relative reference names no local file
  }
  return percentDecoded(path);
}

}  // namespace

std::vector<std::string> urlArguments(const std::vector<std::string>& arguments) {
  std::vector<std::string> out;
  for (const auto& argument : arguments)
    if (schemeOf(argument)) out.push_back(argument);
  return out;
}

std::vector<std::string> localPathsFromUrls(const std::vector<std::string>& urls) {
  std::vector<std::string> out;
  for (const auto& url : urls)
    if (auto path = localPath(url)) out.push_back(std::move(*path));
  return out;
}

bool exitAllowed(std::optional<int> code, bool quitting) { return code.has_value() || quitting; }

}  // namespace zelk
