// LinkPreview: the previewed address of a link-preview message, taken from the keyed-archive
// property list in `message.payload_data` (binary or XML). Anything unexpected gives nothing, and
// so does a payload larger or more deeply nested than any real preview, which the property-list
// library never sees.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace messagesd {

struct LinkPreview {
  // The first text of the archive's "$objects" array that starts with "https://" or "http://"
  // and has at most 2000 characters.
  static std::optional<std::string> url(std::span<const uint8_t> payload);
};

}  // namespace messagesd
