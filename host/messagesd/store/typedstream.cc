/*
 * Scans archived attributed bodies without decoding them. Every scan first passes the header
 * check. The text scan finds the earliest string class name and reads the length-prefixed string
 * after a marker pair; the attribute scan reads a string shortly after the attribute's name. All
 * scans share readString, which bounds every index by the span's size, and only the two-argument
 * text may return a string cut at the end of the given bytes.
 */
#include "store/typedstream.h"

#include <algorithm>

#include "base/text.h"

namespace messagesd {
namespace {

// First occurrence of `needle` in `bytes`, or npos.
size_t find(std::span<const uint8_t> bytes, std::string_view needle) {
  // Each byte is compared with the needle's char converted to uint8_t, so needle bytes at or above
  // 0x80 match whatever char's signedness.
  auto it = std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end(),
                        [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); });
  return it == bytes.end() ? std::string_view::npos : static_cast<size_t>(it - bytes.begin());
}

// The header must start at one of positions 0 to 16. With n of at least 17 and an 11-byte header,
// n - 11 cannot underflow; for example, 20 bytes give last = min(9, 16) = 9.
bool hasHeader(std::span<const uint8_t> b) {
  size_t n = b.size();
  if (n < 17) return false;
  size_t last = std::min<size_t>(n - Typedstream::header.size(), 16);
  for (size_t p = 0; p <= last; ++p) {
    if (std::equal(Typedstream::header.begin(), Typedstream::header.end(), b.begin() + p,
                   [](char a, uint8_t c) { return static_cast<uint8_t>(a) == c; })) {
      return true;
    }
  }
  return false;
}

struct StringRead {
  std::string value;
  size_t next;
  bool cut;
};

// A length-prefixed string at `p`; with `truncated`, one that runs past the end of `b` is taken
// up to its last whole code point there and marked cut.
std::optional<StringRead> readString(size_t p, std::span<const uint8_t> b, bool truncated) {
  size_t n = b.size();
  if (p >= n) return std::nullopt;
  uint8_t first = b[p];
  uint64_t length;
  size_t start;
  if (first <= 0x7F) {
    length = first;
    start = p + 1;
  } else if (first == 0x81) {
    // Each long form needs all of its length bytes inside the span: 0x81 requires p + 2 < n and
    // 0x82 requires p + 4 < n, else nothing is read.
    if (p + 2 >= n) return std::nullopt;
    length = static_cast<uint64_t>(b[p + 1]) | (static_cast<uint64_t>(b[p + 2]) << 8);
    start = p + 3;
  } else if (first == 0x82) {
    if (p + 4 >= n) return std::nullopt;
    length = static_cast<uint64_t>(b[p + 1]) | (static_cast<uint64_t>(b[p + 2]) << 8) |
             (static_cast<uint64_t>(b[p + 3]) << 16) | (static_cast<uint64_t>(b[p + 4]) << 24);
    start = p + 5;
  } else {
    return std::nullopt;
  }
  if (start > n) return std::nullopt;
  // cut compares the length with the bytes left after the prefix. next still counts the full
  // length, so for a cut string it lies past the span: n = 10, start = 5, length = 20 keep 5
  // bytes, set cut, and give next = 25.
  bool cut = length > n - start;
  if (cut && !truncated) return std::nullopt;
  std::string_view s(reinterpret_cast<const char*>(b.data()) + start, cut ? n - start : static_cast<size_t>(length));
  if (cut) s = text::withoutCutCodePoint(s);
  // Invalid UTF-8 anywhere in the kept bytes rejects the whole string, cut or not.
  if (!text::isValidUtf8(s)) return std::nullopt;
  return StringRead{std::string(s), start + static_cast<size_t>(length), cut};
}

}  // namespace

std::optional<Typedstream::String> Typedstream::string(size_t p, std::span<const uint8_t> b) {
  auto s = readString(p, b, false);
  if (!s) return std::nullopt;
  return String{std::move(s->value), s->next};
}

std::optional<std::string> Typedstream::text(std::span<const uint8_t> b) {
  // The untruncated form gives nothing for a string that runs past the end, because readString
  // refuses it when truncated is false.
  auto t = text(b, false);
  if (!t) return std::nullopt;
  return std::move(t->value);
}

std::optional<Typedstream::Text> Typedstream::text(std::span<const uint8_t> b, bool truncated) {
  if (!hasHeader(b)) return std::nullopt;
  size_t best = std::string_view::npos, bestEnd = 0;
  // Of the class names, the one found at the lowest offset wins, whatever its place in classNames;
  // bestEnd is the byte just after it.
  for (std::string_view name : classNames) {
    size_t at = find(b, name);
    if (at != std::string_view::npos && (best == std::string_view::npos || at < best)) {
      best = at;
      bestEnd = at + name.size();
    }
  }
  if (best == std::string_view::npos) return std::nullopt;
  // Only the 96 bytes after the name are searched for the 0x01 0x2B pair. The first pair found
  // decides: if the string after it cannot be read, the scan gives nothing rather than trying a
  // later pair.
  size_t stop = std::min(bestEnd + 96, b.size());
  for (size_t q = bestEnd; q < stop; ++q) {
    if (q > 0 && b[q] == 0x2B && b[q - 1] == 0x01) {
      auto s = readString(q + 1, b, truncated);
      if (!s) return std::nullopt;
      return Text{std::move(s->value), s->cut};
    }
  }
  return std::nullopt;
}

std::optional<std::string> Typedstream::attribute(std::string_view name, std::span<const uint8_t> b) {
  if (!hasHeader(b) || name.empty()) return std::nullopt;
  // Only the first occurrence of the name is considered.
  size_t at = find(b, name);
  if (at == std::string_view::npos) return std::nullopt;
  size_t s = at + name.size();
  size_t stop = std::min(s + 16, b.size());
  // A string is tried at each of the 16 positions after the name; the first non-empty one whose
  // following byte lies inside the span and is 0x86 is returned.
  for (size_t q = s; q < stop; ++q) {
    auto str = string(q, b);
    if (str && !str->value.empty() && str->next < b.size() && b[str->next] == 0x86) return str->value;
  }
  return std::nullopt;
}

}  // namespace messagesd
