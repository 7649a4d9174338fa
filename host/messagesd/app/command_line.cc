#include "app/command_line.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <filesystem>

namespace messagesd {
namespace {

template <typename Int>
std::optional<Int> parseDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // Parsed with the sign so the type's lowest value still fits.
  std::string signedText = (negative ? "-" : "") + std::string(text);
  Int value{};
  auto [end, ec] = std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
  if (ec != std::errc() || end != signedText.data() + signedText.size()) return std::nullopt;
  return value;
}

std::string homeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

}  // namespace

bool isMode(std::string_view mode) {
  static constexpr std::array<std::string_view, 5> kModes{"serve", "check", "contacts-auth",
                                                          "speech-auth", "send-test"};
  return std::find(kModes.begin(), kModes.end(), mode) != kModes.end();
}

std::optional<std::string> arg(const std::vector<std::string>& args, std::string_view option) {
  auto it = std::find(args.begin(), args.end(), option);
  if (it == args.end() || it + 1 == args.end()) return std::nullopt;
  return *(it + 1);
}

bool hasArgument(const std::vector<std::string>& args, std::string_view text) {
  return std::find(args.begin(), args.end(), text) != args.end();
}

std::optional<int64_t> parseInt64(std::string_view text) { return parseDecimal<int64_t>(text); }
std::optional<int32_t> parseInt32(std::string_view text) { return parseDecimal<int32_t>(text); }

int64_t requestedMaxDays(const std::vector<std::string>& args) {
  auto text = arg(args, "--max-days");
  if (!text) return kDefaultMaxDays;
  return parseInt64(*text).value_or(kDefaultMaxDays);
}

std::string defaultDatabasePath() {
  return (std::filesystem::path(homeFolder()) / "Library/Messages/chat.db").string();
}

std::string executablePath() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : path.string();
}

}  // namespace messagesd
