#include "app/discovery.h"

#include <arpa/inet.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "app/options.h"
#include "platform/regular_file.h"

namespace lumend {
namespace {

bool validUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    int extra;
    uint32_t cp;
    if (c < 0x80) {
      ++p;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (end - p <= extra) return false;
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p += extra + 1;
  }
  return true;
}

// Length of the line break starting at `i`, or 0: LF, VT, FF, CR, NEL, LS, PS.
size_t lineBreakAt(std::string_view text, size_t i) {
  const unsigned char c = static_cast<unsigned char>(text[i]);
  if (c >= 0x0A && c <= 0x0D) return 1;
  if (text.substr(i, 2) == "\xC2\x85") return 2;
  if (text.substr(i, 3) == "\xE2\x80\xA8" || text.substr(i, 3) == "\xE2\x80\xA9") return 3;
  return 0;
}

std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The contents of a regular file of at most kMaxDiscoveryFileBytes, or none. Opened without
// blocking so that a planted FIFO cannot stall start-up; read no further than one byte past
// the limit, whatever size the file claims or grows to.
std::optional<std::string> readDiscoveryFile(const std::filesystem::path& path) {
  const File file = openRegularFile(path.string());
  if (!file) return std::nullopt;
  std::string text(kMaxDiscoveryFileBytes + 1, '\0');
  const size_t n = std::fread(text.data(), 1, text.size(), file.get());
  if (std::ferror(file.get()) || n > kMaxDiscoveryFileBytes) return std::nullopt;
  text.resize(n);
  return text;
}

}  // namespace

std::filesystem::path homeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
  return {};
}

std::filesystem::path discoveryFolder(const std::filesystem::path& home) {
  return home / "Library" / "Caches" / "TemporaryItems" / "avd" / "running";
}

std::optional<std::map<std::string, std::string>> parseDiscoveryText(std::string_view text) {
  if (!validUtf8(text)) return std::nullopt;
  std::map<std::string, std::string> values;
  size_t start = 0;
  for (size_t i = 0; i <= text.size();) {
    const size_t breakLength = i < text.size() ? lineBreakAt(text, i) : 1;
    if (breakLength == 0) {
      ++i;
      continue;
    }
    const std::string_view line = text.substr(start, i - start);
    i += breakLength;
    start = i;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, eq));
    const std::string_view value = trim(line.substr(eq + 1));
    if (key.empty() || value.empty()) continue;
    values[std::string(key)] = std::string(value);
  }
  return values;
}

std::optional<Endpoint> discoverEndpoint(const std::filesystem::path& home) {
  namespace fs = std::filesystem;
  struct Entry {
    fs::path path;
    fs::file_time_type modified;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  fs::directory_iterator it(discoveryFolder(home), ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    const fs::path& path = it->path();
    const std::string name = path.filename().string();
    if (!name.starts_with("pid_") || path.extension() != ".ini") continue;
    std::error_code timeError;
    fs::file_time_type modified = fs::last_write_time(path, timeError);
    if (timeError) modified = fs::file_time_type::min();  // no date: the distant past
    entries.push_back({path, modified});
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.modified > b.modified; });

  for (const Entry& entry : entries) {
    const std::optional<std::string> text = readDiscoveryFile(entry.path);
    if (!text) continue;
    const auto values = parseDiscoveryText(*text);
    if (!values) continue;
    const auto port = values->find("grpc.port");
    if (port == values->end()) continue;
    const std::optional<int64_t> number = parseInteger(port->second);
    if (!number) continue;
    Endpoint endpoint;
    endpoint.port = *number;
    if (const auto token = values->find("grpc.token"); token != values->end()) {
      endpoint.token = token->second;
    }
    return endpoint;
  }
  return std::nullopt;
}

bool isLoopbackHost(std::string_view host) {
  std::string lower(host);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "localhost") return true;
  in_addr address{};
  if (::inet_pton(AF_INET, lower.c_str(), &address) != 1) return false;
  return (ntohl(address.s_addr) >> 24) == 127;
}

Endpoint chooseEndpoint(const std::optional<Endpoint>& discovered,
                        const std::optional<std::string>& grpcArg,
                        const std::optional<std::string>& tokenArg) {
  Endpoint endpoint = discovered.value_or(Endpoint{});
  if (grpcArg) {
    std::vector<std::string_view> pieces;
    std::string_view rest = *grpcArg;
    while (!rest.empty()) {
      const size_t colon = rest.find(':');
      const std::string_view piece = rest.substr(0, colon);
      if (!piece.empty()) pieces.push_back(piece);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    if (pieces.size() == 2) {
      if (const std::optional<int64_t> port = parseInteger(pieces[1])) {
        endpoint.host = std::string(pieces[0]);
        endpoint.port = *port;
      }
    }
  }
  // A discovered token stays on this machine.
  if (!isLoopbackHost(endpoint.host)) endpoint.token.reset();
  if (tokenArg) endpoint.token = *tokenArg;
  return endpoint;
}

}  // namespace lumend
