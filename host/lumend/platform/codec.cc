#include "platform/codec.h"

namespace lumend {

std::string_view codecText(Codec codec) {
  return codec == Codec::hevc ? "hevc" : "h264";
}

std::optional<Codec> codecFromText(std::string_view text) {
  if (text == "h264") return Codec::h264;
  if (text == "hevc") return Codec::hevc;
  return std::nullopt;
}

}  // namespace lumend
