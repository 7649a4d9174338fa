// Contact files come from wherever the user's contacts were synchronised from: any bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/vcard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto cards = messagesd::parseVCards(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const auto& card : cards) (void)messagesd::contactName(card);
  return 0;
}
