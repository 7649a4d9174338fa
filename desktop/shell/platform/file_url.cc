#include "platform/file_url.h"

#include <cctype>

namespace zelk {
namespace {

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

bool isSingleDot(std::string_view segment) {
  return segment == "." || lowerAscii(segment) == "%2e";
}

bool isDoubleDot(std::string_view segment) {
  std::string s = lowerAscii(segment);
  return s == ".." || s == ".%2e" || s == "%2e." || s == "%2e%2e";
}

// URL parsers drop leading and trailing C0 controls and spaces, and tabs and line breaks anywhere.
std::string cleaned(std::string_view url) {
  while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
  while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);
  std::string out;
  for (char c : url)
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  return out;
}

}  // namespace

std::optional<std::string> fileUrlToPath(std::string_view input) {
  const std::string url = cleaned(input);
  size_t colon = url.find(':');
  if (colon == std::string::npos || lowerAscii(std::string_view(url).substr(0, colon)) != "file") return std::nullopt;
  std::string rest = url.substr(colon + 1);
  for (char& c : rest)
    if (c == '\\') c = '/';
  rest = rest.substr(0, rest.find_first_of("?#"));

  if (rest.compare(0, 2, "//") == 0) {
    size_t end = rest.find('/', 2);
    std::string host = lowerAscii(percentDecode(rest.substr(2, end == std::string::npos ? std::string::npos : end - 2)));
    if (!host.empty() && host != "localhost") return std::nullopt;  // also refuses "user@host" and ":port"
    rest = end == std::string::npos ? "/" : rest.substr(end);
  }
  if (rest.empty() || rest.front() != '/') rest.insert(rest.begin(), '/');

  // Segments after the leading "/", with "." and ".." resolved as a URL parser does.
  std::vector<std::string> segments;
  size_t at = 1;
  for (;;) {
    size_t slash = rest.find('/', at);
    std::string_view segment = std::string_view(rest).substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    const bool last = slash == std::string::npos;
    if (isDoubleDot(segment)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (isSingleDot(segment)) {
      if (last) segments.emplace_back();
    } else {
      segments.emplace_back(segment);
    }
    if (last) break;
    at = slash + 1;
  }

  std::string path;
  for (const auto& segment : segments) {
    std::string decoded = percentDecode(segment);
    if (decoded.find('\0') != std::string::npos) return std::nullopt;
    path += "/" + decoded;
  }
  return path;
}

std::vector<std::string> localPaths(const std::vector<std::string>& urls) {
  std::vector<std::string> paths;
  for (const auto& url : urls)
    if (auto path = fileUrlToPath(url)) paths.push_back(std::move(*path));
  return paths;
}

}  // namespace zelk
