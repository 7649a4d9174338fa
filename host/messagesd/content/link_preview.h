// LinkPreview: the previewed address of a link-preview message, taken from the keyed-archive
// property list in `message.payload_data` (binary or XML). Anything unexpected gives nothing, and
// so does a payload larger, more deeply nested or holding more values than any real preview,
// which the property-list library never sees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace messagesd {

struct LinkPreview {
  // The largest payload read: a longer one gives no address, so a reader needs at most this many
  // bytes and one more to know.
  static constexpr size_t maxPayloadBytes = size_t{1} << 20;

  // The first text of the archive's "$objects" array that starts with "https://" or "http://"
  // and has at most 2000 characters.
  static std::optional<std::string> url(std::span<const uint8_t> payload);
};

}  // namespace messagesd
