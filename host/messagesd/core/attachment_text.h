// Text measures for attachment content, in user-perceived characters (grapheme clusters).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace messagesd {

// Number of user-perceived characters of UTF-8 text.
int64_t characterCount(std::string_view utf8);
// The first `n` user-perceived characters (all of the text when it has fewer).
std::string characterPrefix(std::string_view utf8, int64_t n);
// The text without Unicode white space (line breaks included) at either end.
std::string trimWhitespace(std::string_view utf8);
// UTF-8 with each maximal invalid subsequence replaced by U+FFFD.
std::string decodeUtf8Lossy(std::string_view bytes);

}  // namespace messagesd
