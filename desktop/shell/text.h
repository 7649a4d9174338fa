// Small text helpers: UTF-8 checks and lossy decoding, lines, Unicode white space.
#pragma once

#include <string>
#include <vector>

namespace zelk {

// Decodes strict UTF-8 (no overlongs, surrogates or values past U+10FFFF); false when invalid.
bool decodeUtf8(const std::string& bytes, std::u32string& out);
bool isValidUtf8(const std::string& bytes);
std::string encodeUtf8(const std::u32string& chars);
// Invalid sequences become U+FFFD, one per maximal invalid part.
std::string lossyUtf8(const std::string& bytes);

// Lines end at "\n" with a "\r" before it removed; a last line without "\n" counts.
std::vector<std::string> splitLines(const std::string& text);

// Unicode White_Space.
bool isUnicodeSpace(char32_t c);
// The first code point of `text` that is not white space (0 when there is none).
char32_t firstNonSpace(const std::string& utf8);
// The first `count` code points of valid UTF-8 text.
std::string firstChars(const std::string& utf8, size_t count);

}  // namespace zelk
