// The nesting bound of JSON lines that child processes write (the host tool's bridge frames and
// setup events), checked on the raw text before anything parses it. The parser keeps its own
// stack, but writing a value out again (for a page, or for the child) recurses once a level, on
// whichever thread does it; a line nested past the bound is passed over like one that does not
// parse.
#pragma once

#include <string_view>

namespace zelk {

// Real frames and events nest a few levels.
inline constexpr int kMaxJsonDepth = 1000;

// True when `text` opens more than kMaxJsonDepth arrays and objects inside one another; brackets
// inside strings do not count.
bool nestedTooDeep(std::string_view text);

}  // namespace zelk
