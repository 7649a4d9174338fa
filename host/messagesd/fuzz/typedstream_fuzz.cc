// Feeds arbitrary bytes to the attributed-body and link-preview decoders: neither may crash,
// hang or read outside the input.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/text.h"
#include "content/link_preview.h"
#include "store/typedstream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy so that a read past the end is caught.
  std::vector<uint8_t> copy(data, data + size);
  std::span<const uint8_t> bytes(copy);
  auto t = messagesd::Typedstream::text(bytes);
  messagesd::text::cleanText(t);
  // The same bytes as the start of a longer body.
  if (auto start = messagesd::Typedstream::text(bytes, true)) messagesd::text::limitCharacters(start->value, 8);
  messagesd::Typedstream::attribute("IMAudioTranscription", bytes);
  for (size_t p = 0; p < size && p < 64; ++p) messagesd::Typedstream::string(p, bytes);
  messagesd::LinkPreview::url(bytes);
  return 0;
}
