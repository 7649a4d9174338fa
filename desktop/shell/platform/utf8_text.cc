#include "platform/utf8_text.h"

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

namespace zelk {
namespace {

struct Decoded {
  char32_t value;
  size_t length;  // bytes taken; for an ill-formed sequence, the length of its maximal subpart
  bool valid;
};

// Decodes the sequence at text[at] by the Unicode "maximal subpart" rule.
Decoded decodeAt(std::string_view text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  uint8_t lead = byte(at);
  if (lead < 0x80) return {lead, 1, true};
  size_t need;
  char32_t value;
  uint8_t low = 0x80, high = 0xBF;  // range of the first continuation byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1, value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2, value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3, value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {0xFFFD, 1, false};
  }
  size_t taken = 1;
  for (size_t k = 0; k < need; ++k) {
    if (at + taken >= text.size()) return {0xFFFD, taken, false};
    uint8_t next = byte(at + taken);
    uint8_t lo = k == 0 ? low : 0x80, hi = k == 0 ? high : 0xBF;
    if (next < lo || next > hi) return {0xFFFD, taken, false};
    value = (value << 6) | (next & 0x3F);
    ++taken;
  }
  return {value, taken, true};
}

bool isWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

bool isValidUtf8(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    Decoded d = decodeAt(text, at);
    if (!d.valid) return false;
    at += d.length;
  }
  return true;
}

std::string lossyUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    Decoded d = decodeAt(text, at);
    if (d.valid) out.append(text.substr(at, d.length));
    else out.append("\xEF\xBF\xBD");
    at += d.length;
  }
  return out;
}

std::u32string decodeUtf8(std::string_view text, bool* valid) {
  std::u32string out;
  bool allValid = true;
  for (size_t at = 0; at < text.size();) {
    Decoded d = decodeAt(text, at);
    out.push_back(d.value);
    allValid = allValid && d.valid;
    at += d.length;
  }
  if (valid) *valid = allValid;
  return out;
}

std::string encodeUtf8(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string_view trimWhitespace(std::string_view text) {
  auto words = splitWhitespace(text);
  if (words.empty()) return text.substr(text.size());
  size_t begin = static_cast<size_t>(words.front().data() - text.data());
  size_t end = static_cast<size_t>(words.back().data() + words.back().size() - text.data());
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> splitWhitespace(std::string_view text) {
  std::vector<std::string_view> words;
  std::optional<size_t> start;
  for (size_t at = 0; at < text.size();) {
    Decoded d = decodeAt(text, at);
    bool space = d.valid && isWhiteSpace(d.value);
    if (space && start) {
      words.push_back(text.substr(*start, at - *start));
      start.reset();
    } else if (!space && !start) {
      start = at;
    }
    at += d.length;
  }
  if (start) words.push_back(text.substr(*start));
  return words;
}

std::string_view firstCodePoints(std::string_view text, size_t count) {
  size_t at = 0;
  for (size_t n = 0; n < count && at < text.size(); ++n) at += decodeAt(text, at).length;
  return text.substr(0, at);
}

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

std::string jsonString(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace zelk
