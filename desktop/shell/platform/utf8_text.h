// UTF-8 text as the environment, files and child output hand it to us: validity, lossy decoding,
// trimming and splitting at Unicode white space (the White_Space property, not just ASCII), and
// texts written into scripts as JSON string literals.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zelk {

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool isValidUtf8(std::string_view text);

// `text` with each maximal ill-formed subsequence replaced by U+FFFD.
std::string lossyUtf8(std::string_view text);

// The code points of `text`, each ill-formed subsequence as U+FFFD; `valid` (when given) tells
// whether none was needed.
std::u32string decodeUtf8(std::string_view text, bool* valid = nullptr);
std::string encodeUtf8(std::u32string_view text);

// `text` without white space at either end. Ill-formed bytes count as text.
std::string_view trimWhitespace(std::string_view text);

// The runs of text between white space, in order; none for an empty or all-space text.
std::vector<std::string_view> splitWhitespace(std::string_view text);

// The first `count` code points of `text` (an ill-formed sequence counts as one).
std::string_view firstCodePoints(std::string_view text, size_t count);

// Lines end at "\n" with a "\r" before it removed; a last line without "\n" counts.
std::vector<std::string> splitLines(std::string_view text);

// A text as a JSON string literal, safe to embed in a script; invalid UTF-8 is replaced.
std::string jsonString(const std::string& text);

}  // namespace zelk
