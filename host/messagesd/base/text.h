// Text functions shared by every part of zelk-messages. All texts are UTF-8. "Characters" are
// user-perceived characters (extended grapheme clusters); white space and line breaks are the
// Unicode White_Space property; folding is locale-free case folding with combining marks removed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace messagesd::text {

// The ellipsis that ends a text cut by `limitCharacters`.
inline constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

// True when `s` is well-formed UTF-8.
bool isValidUtf8(std::string_view s);

// `s` with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string repairUtf8(std::string_view s);

// Number of user-perceived characters.
size_t characterCount(std::string_view s);

// The first `n` user-perceived characters of `s` (all of `s` when it has fewer).
std::string prefixCharacters(std::string_view s, size_t n);

// `s` unchanged when it has at most `max` characters, else its first max - 1 characters and "…".
// Looks at no more than the first max + 1 characters.
std::string limitCharacters(std::string_view s, size_t max);

// `s` without a last code point that was cut short: a sequence that is well-formed as far as it
// goes but ends early. Anything else is kept as it is.
std::string_view withoutCutCodePoint(std::string_view s);

// `s` without white space and line breaks at either end.
std::string trim(std::string_view s);

// Locale-independent lower case (full mappings).
std::string lower(std::string_view s);

// Case folded with combining marks removed, for case- and diacritic-insensitive comparison.
std::string fold(std::string_view s);

// True when `needle` occurs in `haystack` ignoring case and diacritics.
bool containsFolded(std::string_view haystack, std::string_view needle);

// The code points of `s` (ill-formed sequences read as U+FFFD).
std::u32string codePoints(std::string_view s);

// UTF-8 of code points.
std::string fromCodePoints(std::u32string_view cps);

// True when Unicode gives the code point a numeric type (digits of any script, numerals).
bool isNumber(char32_t c);
// True for letters of any script.
bool isLetter(char32_t c);
// True for White_Space code points.
bool isWhiteSpace(char32_t c);

// The tidy-up of every text taken from a message: U+FFFC and U+FFFD removed, then trimmed;
// nothing when nothing is left.
std::optional<std::string> cleanText(const std::optional<std::string>& s);

// Whether there is a text, and it is not empty.
inline bool present(const std::optional<std::string>& s) { return s && !s->empty(); }

}  // namespace messagesd::text
