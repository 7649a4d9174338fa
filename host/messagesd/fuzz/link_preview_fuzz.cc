// Feeds arbitrary bytes to the decoder as a link-preview payload, as the server hands it one, and
// checks the bounds applied before the property-list library sees a payload: whatever they
// admit, the library builds within them. Nothing may crash, hang or read outside the input, and
// an address that comes back is a web address.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "content/plist_bounds.h"
#include "decoder/decode_service.h"
#include "tests/support/plist_payloads.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  messagesd::wire::Frame request;
  request.json = R"({"op":"link"})";
  // An exact-size copy so that a read past the end is caught.
  request.blob.assign(reinterpret_cast<const char*>(data), size);
  const nlohmann::json answer = nlohmann::json::parse(messagesd::answerRequest(request), nullptr, false);
  if (!answer.is_object()) __builtin_trap();
  if (answer.contains("url")) {
    const std::string url = answer["url"];
    if (!url.starts_with("https://") && !url.starts_with("http://")) __builtin_trap();
  }
  // Small bounds, so that inputs of a few hundred bytes reach and cross them.
  std::vector<uint8_t> copy(data, data + size);
  std::span<const uint8_t> bytes(copy);
  constexpr messagesd::PlistBounds kSmall{.maxNesting = 4, .maxBytes = 1024, .maxNodes = 64};
  if (!kSmall.admit(bytes)) return 0;
  auto shape = messagesd::testing::libraryShape(copy);
  if (shape && (shape->depth > kSmall.maxNesting || shape->values > kSmall.maxNodes)) __builtin_trap();
  return 0;
}
