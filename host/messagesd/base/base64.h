// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace messagesd {

std::string base64Encode(std::string_view bytes);
// The bytes of `text`, or nothing when it is not whole base64 (its length a multiple of four,
// padding only at its end).
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace messagesd
