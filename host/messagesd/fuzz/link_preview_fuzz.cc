// Feeds arbitrary bytes to the link-preview reader, and checks the bounds it applies before the
// property-list library sees a payload: whatever they admit, the library builds within them.
// Nothing may crash, hang or read outside the input.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/link_preview.h"
#include "core/plist_bounds.h"
#include "tests/support/plist_payloads.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy so that a read past the end is caught.
  std::vector<uint8_t> copy(data, data + size);
  std::span<const uint8_t> bytes(copy);
  auto url = messagesd::LinkPreview::url(bytes);
  if (url && !url->starts_with("https://") && !url->starts_with("http://")) __builtin_trap();
  // Small bounds, so that inputs of a few hundred bytes reach and cross them.
  constexpr messagesd::PlistBounds kSmall{.maxNesting = 4, .maxBytes = 1024, .maxNodes = 64};
  if (!kSmall.admit(bytes)) return 0;
  auto shape = messagesd::testing::libraryShape(copy);
  if (shape && (shape->depth > kSmall.maxNesting || shape->values > kSmall.maxNodes)) __builtin_trap();
  return 0;
}
