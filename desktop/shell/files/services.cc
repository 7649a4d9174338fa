#include "files/services.h"

#include <atomic>
#include <optional>
#include <string_view>

#include "app.h"
#include "files/files.h"

namespace zelk::files::services {
namespace {

std::atomic<App*> registered{nullptr};

bool isSlash(char c) { return c == '/' || c == '\\'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = lower(c);
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string percentDecoded(std::string_view text) {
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
  std::string s = lowered(segment);
  return s == "." || s == "%2e";
}

bool isDoubleDot(std::string_view segment) {
  std::string s = lowered(segment);
  return s == ".." || s == ".%2e" || s == "%2e." || s == "%2e%2e";
}

// The local path of a file URL; none when `text` is no URL, not a file URL, or names a host.
std::optional<std::string> localPath(std::string_view text) {
  // Leading and trailing C0 controls and spaces go; tabs and line breaks anywhere are ignored.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string input;
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  }
  size_t colon = input.find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!isAlpha(input[0])) return std::nullopt;
  for (size_t i = 1; i < colon; ++i) {
    char c = input[i];
    if (!isAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  if (lowered(std::string_view(input).substr(0, colon)) != "file") return std::nullopt;

  std::string_view rest = std::string_view(input).substr(colon + 1);
  if (rest.size() >= 2 && isSlash(rest[0]) && isSlash(rest[1])) {
    rest.remove_prefix(2);
    size_t end = 0;
    while (end < rest.size() && !isSlash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
    std::string host = lowered(percentDecoded(rest.substr(0, end)));
    if (!host.empty() && host != "localhost") return std::nullopt;
    rest.remove_prefix(end);
  }
  size_t stop = rest.find_first_of("?#");
  if (stop != std::string_view::npos) rest = rest.substr(0, stop);

  std::vector<std::string_view> segments;
  if (!rest.empty() && isSlash(rest[0])) rest.remove_prefix(1);
  bool more = true;
  while (more) {
    size_t end = 0;
    while (end < rest.size() && !isSlash(rest[end])) ++end;
    std::string_view segment = rest.substr(0, end);
    more = end < rest.size();
    rest.remove_prefix(more ? end + 1 : end);
    if (isDoubleDot(segment)) {
      if (!segments.empty()) segments.pop_back();
      if (!more) segments.push_back({});
    } else if (isSingleDot(segment)) {
      if (!more) segments.push_back({});
    } else {
      segments.push_back(segment);
    }
  }
  std::string path;
  for (auto segment : segments) path += "/" + percentDecoded(segment);
  if (path.empty()) path = "/";
  return path;
}

}  // namespace

void registerProvider(App& app) {
  App* none = nullptr;
  registered.compare_exchange_strong(none, &app);
}

void sendToZelk(const std::vector<std::string>& urls) {
  App* app = registered.load();
  if (app) handed(*app, pathsFromUrls(urls));
}

std::vector<std::string> pathsFromUrls(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& text : texts) {
    if (auto path = localPath(text)) out.push_back(std::move(*path));
  }
  return out;
}

}  // namespace zelk::files::services
