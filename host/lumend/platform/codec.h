// The two codecs a compression session can produce and their text forms.
#pragma once

#include <optional>
#include <string_view>

namespace lumend {

enum class Codec { h264, hevc };

// "h264" or "hevc".
std::string_view codecText(Codec codec);
// The codec whose text value is `text`; none for any other text.
std::optional<Codec> codecFromText(std::string_view text);

}  // namespace lumend
