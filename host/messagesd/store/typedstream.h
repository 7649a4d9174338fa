// Typedstream: scans of the attributed-body archives Messages stores in `message.attributedBody`.
// Nothing is decoded in full: the text follows the first string class name, attributes follow
// their names. Anything unexpected gives nothing; no scan reads outside the given bytes. A long
// body may be given by its first bytes alone: the text scan then takes the start of a string
// that runs past them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace messagesd {

struct Typedstream {
  static constexpr std::string_view header = "streamtyped";
  static constexpr std::array<std::string_view, 2> classNames = {"NSMutableString", "NSString"};

  struct String {
    std::string value;
    size_t next;  // position just after the string's last byte
  };

  // A length-prefixed UTF-8 string at `position`: 0x00-0x7F is the length itself, 0x81 a 16-bit
  // and 0x82 a 32-bit little-endian length.
  static std::optional<String> string(size_t position, std::span<const uint8_t> bytes);
  struct Text {
    std::string value;
    bool cut = false;  // the string runs past the bytes given: `value` is its start
  };

  // The plain text of an attributed body.
  static std::optional<std::string> text(std::span<const uint8_t> body);
  // The same of the first bytes of a longer body (`truncated`): a string that runs past them is
  // taken up to the last whole code point they hold, and marked cut. Those bytes must be valid
  // UTF-8; what lies beyond them is not looked at.
  static std::optional<Text> text(std::span<const uint8_t> body, bool truncated);
  // The text value of the named attribute (such as "IMAudioTranscription").
  static std::optional<std::string> attribute(std::string_view name, std::span<const uint8_t> body);
};

}  // namespace messagesd
