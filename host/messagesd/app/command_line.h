// The command line of zelk-messages: the modes, the usage text, option lookup and the number
// forms its options accept.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace messagesd {

inline constexpr std::string_view kUsage =
    "usage: zelk-messages serve --socket <path> [--db <path>] [--max-days N] [--parent-pid PID] | "
    "check [--db <path>] | contacts-auth | speech-auth | send-test --to <own address> [--yes]";

inline constexpr int kDefaultMaxDays = 30;

// "serve", "check", "contacts-auth", "speech-auth", "send-test".
bool isMode(std::string_view mode);

// The argument right after the first one equal to `option`, taken unchanged (even when it looks
// like an option); none when the option is absent or last. `args` starts with the program path,
// which is searched too.
std::optional<std::string> arg(const std::vector<std::string>& args, std::string_view option);

// Whether `text` is one of the arguments, anywhere.
bool hasArgument(const std::vector<std::string>& args, std::string_view text);

// A decimal integer: an optional "+" or "-", then digits only, within the type's range.
std::optional<int64_t> parseInt64(std::string_view text);
std::optional<int32_t> parseInt32(std::string_view text);

// The day window asked for by --max-days, before any clamping; 30 when absent or unreadable.
int64_t requestedMaxDays(const std::vector<std::string>& args);

// The user's home folder joined with "Library/Messages/chat.db".
std::string defaultDatabasePath();

// The full path of the running executable; the empty text when the system does not know it.
std::string executablePath();

}  // namespace messagesd
