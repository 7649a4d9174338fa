// Decodes arbitrary bytes as an emulator `Image` reply, and arbitrary values through the
// `ImageFormat` writer and the varint reader.
#include <cstdlib>

#include "core/proto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumend::proto;
  DecodeError error{};
  const auto image = decodeImage(std::span(data, size), &error);
  if (image && image->image.size() > size) std::abort();

  // Every varint the writer makes reads back to its value.
  Reader reader(std::span(data, size));
  while (const auto value = reader.varint()) {
    std::vector<uint8_t> bytes;
    varint(bytes, *value);
    Reader again(bytes);
    if (again.varint() != value || !again.atEnd()) std::abort();
  }
  return 0;
}
