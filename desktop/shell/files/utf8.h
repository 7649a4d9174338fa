// UTF-8 decoding for texts that come from outside: lines of a bridge child, file names. Invalid
// bytes are replaced the usual way, one U+FFFD for each maximal invalid subsequence.
#pragma once

#include <string>
#include <string_view>

namespace zelk::utf8 {

// The code points of `bytes`; `valid` (when given) tells whether no replacement was needed.
std::u32string decode(std::string_view bytes, bool* valid = nullptr);
std::string encode(std::u32string_view text);

bool isValid(std::string_view bytes);
// `bytes` with every invalid subsequence replaced by U+FFFD.
std::string lossy(std::string_view bytes);

}  // namespace zelk::utf8
