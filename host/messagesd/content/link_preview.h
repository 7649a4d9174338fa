// LinkPreview: the previewed address of a link-preview message, taken from the keyed-archive
// property list in `message.payload_data` (binary or XML). Anything unexpected gives nothing, and
// so does a payload larger, more deeply nested or holding more values than any real preview,
// which the property-list library never sees. What makes a link is one rule, held by the decoder
// that reads the payload and again by the server that believes its answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace messagesd {

struct LinkPreview {
  // The largest payload read: a longer one gives no address, so a reader needs at most this many
  // bytes and one more to know.
  static constexpr size_t maxPayloadBytes = size_t{1} << 20;
  // The longest link, in characters and in bytes: a character may be made of any number of code
  // points, so the characters alone would let a link of a few characters fill a megabyte.
  static constexpr size_t maxLinkCharacters = 2000;
  static constexpr size_t maxLinkBytes = 4096;

  // Whether `text` is a link a preview may show: it starts with "https://" or "http://", holds no
  // control character (a web address never does; each would take six bytes in a reply) and stays
  // within both bounds.
  static bool isLink(std::string_view text);

  // The first text of the archive's "$objects" array that is a link.
  static std::optional<std::string> url(std::span<const uint8_t> payload);
};

}  // namespace messagesd
