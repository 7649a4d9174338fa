/*
 * Unicode text helpers built on ICU. Input is converted to UTF-16 UnicodeString, worked on there
 * and converted back to UTF-8. Character counting, cutting and limiting all walk grapheme clusters
 * through one root-locale break iterator, or through code points when ICU has no break data. The
 * UTF-8 checks and the code-point reads use ICU's UTF-8 macros on the bytes directly.
 */
#include "base/text.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <climits>
#include <memory>

namespace messagesd::text {
namespace {

icu::UnicodeString toUnicode(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string toUtf8(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Calls `f(start, end)` with the UTF-16 bounds of every grapheme cluster until it returns false.
template <typename F>
void forEachCharacter(const icu::UnicodeString& u, F f) {
  UErrorCode status = U_ZERO_ERROR;
  // A fresh iterator is made on each call, so separate calls share no state.
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !it) {
    // Without break data every code point counts as a character.
    for (int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1)) {
      if (!f(i, u.moveIndex32(i, 1))) return;
    }
    return;
  }
  it->setText(u);
  int32_t start = it->first();
  // Each cluster runs from the previous boundary to the next, until the iterator returns DONE.
  for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
    if (!f(start, end)) return;
  }
}

}  // namespace

bool isValidUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t len = static_cast<int32_t>(s.size());
  // A size that does not fit int32_t is refused rather than checked in part.
  if (static_cast<size_t>(len) != s.size()) return false;
  for (int32_t i = 0; i < len;) {
    UChar32 c;
    U8_NEXT(p, i, len, c);
    // U8_NEXT yields a negative value for an ill-formed sequence.
    if (c < 0) return false;
  }
  return true;
}

std::string repairUtf8(std::string_view s) {
  if (isValidUtf8(s)) return std::string(s);
  return toUtf8(toUnicode(s));
}

size_t characterCount(std::string_view s) {
  size_t n = 0;
  forEachCharacter(toUnicode(s), [&](int32_t, int32_t) { ++n; return true; });
  return n;
}

std::string prefixCharacters(std::string_view s, size_t n) {
  icu::UnicodeString u = toUnicode(s);
  size_t seen = 0;
  int32_t cut = 0;
  forEachCharacter(u, [&](int32_t, int32_t end) {
    // Stops at the (n + 1)th cluster, so `cut` ends at the nth cluster's end; n = 0 leaves cut at
    // 0 and an empty result.
    if (seen == n) return false;
    ++seen;
    cut = end;
    return true;
  });
  return toUtf8(u.tempSubString(0, cut));
}

std::string limitCharacters(std::string_view s, size_t max) {
  if (max == 0) return "";
  icu::UnicodeString u = toUnicode(s);
  size_t seen = 0;
  int32_t cut = 0;
  forEachCharacter(u, [&](int32_t, int32_t end) {
    ++seen;
    // Example, max = 3 on "abcde": cut is set after "ab", the walk stops at seen = 4, and 4 > 3
    // gives "ab…". With max = 1, cut stays 0 and a longer text becomes "…" alone.
    if (seen == max - 1) cut = end;
    return seen <= max;
  });
  if (seen <= max) return std::string(s);
  return toUtf8(u.tempSubString(0, cut)) + std::string(kEllipsis);
}

std::string_view withoutCutCodePoint(std::string_view s) {
  // The macro takes int32_t bounds, so a larger text is returned whole.
  if (s.size() > static_cast<size_t>(INT32_MAX)) return s;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t length = static_cast<int32_t>(s.size());
  U8_TRUNCATE_IF_INCOMPLETE(p, 0, length);
  return s.substr(0, static_cast<size_t>(length));
}

std::string trim(std::string_view s) {
  icu::UnicodeString u = toUnicode(s);
  int32_t start = 0, end = u.length();
  while (start < end && u_isUWhiteSpace(u.char32At(start))) start = u.moveIndex32(start, 1);
  while (end > start) {
    int32_t prev = u.moveIndex32(end, -1);
    if (!u_isUWhiteSpace(u.char32At(prev))) break;
    end = prev;
  }
  return toUtf8(u.tempSubStringBetween(start, end));
}

std::string lower(std::string_view s) {
  icu::UnicodeString u = toUnicode(s);
  u.toLower(icu::Locale::getRoot());
  return toUtf8(u);
}

std::string fold(std::string_view s) {
  UErrorCode status = U_ZERO_ERROR;
  // If the NFD normalizer is unavailable, the folded text is used without decomposing it.
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  icu::UnicodeString u = toUnicode(s);
  u.foldCase();
  if (U_SUCCESS(status)) {
    icu::UnicodeString d = nfd->normalize(u, status);
    if (U_SUCCESS(status)) u = d;
  }
  icu::UnicodeString out;
  for (int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1)) {
    UChar32 c = u.char32At(i);
    // NFD has split letters such as "É" into "E" and U+0301, so dropping the mark leaves the base
    // letter: "É" folds to "e".
    if (U_GET_GC_MASK(c) & U_GC_M_MASK) continue;  // combining marks of every kind
    out.append(c);
  }
  // Folding again catches letters whose fold changes once their marks are gone.
  out.foldCase();
  return toUtf8(out);
}

bool containsFolded(std::string_view haystack, std::string_view needle) {
  return fold(haystack).find(fold(needle)) != std::string::npos;
}

std::u32string codePoints(std::string_view s) {
  std::u32string out;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t len = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < len;) {
    UChar32 c;
    U8_NEXT(p, i, len, c);
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

std::string fromCodePoints(std::u32string_view cps) {
  icu::UnicodeString u;
  for (char32_t c : cps) u.append(static_cast<UChar32>(c));
  return toUtf8(u);
}

bool isNumber(char32_t c) {
  return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool isLetter(char32_t c) { return u_isalpha(static_cast<UChar32>(c)); }

bool isWhiteSpace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

std::optional<std::string> cleanText(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  std::string kept;
  kept.reserve(s->size());
  static constexpr std::string_view kObject = "\xEF\xBF\xBC";       // U+FFFC
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
  std::string_view v = *s;
  for (size_t i = 0; i < v.size();) {
    std::string_view rest = v.substr(i);
    // Both code points are three bytes in UTF-8; checking the bytes skips them without decoding
    // the text.
    if (rest.starts_with(kObject) || rest.starts_with(kReplacement)) {
      i += 3;
      continue;
    }
    kept.push_back(v[i++]);
  }
  // Trimming after the removal also clears space that an object character had separated from the
  // ends.
  std::string t = trim(kept);
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace messagesd::text
