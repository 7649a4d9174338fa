#include "core/record.h"

#include <nlohmann/json.hpp>

namespace lumend {
namespace {

void putBE(Bytes& out, uint64_t value, int bytes) {
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) {
    out.push_back(static_cast<uint8_t>(value >> shift));
  }
}

}  // namespace

Bytes StripeState::payload() const {
  Bytes out;
  out.reserve(8);
  putBE(out, static_cast<uint16_t>(scale), 2);
  out.push_back(refined ? 1 : 0);
  out.push_back(0);
  putBE(out, static_cast<uint16_t>(width), 2);
  putBE(out, static_cast<uint16_t>(height), 2);
  return out;
}

std::string StreamInfo::json() const {
  nlohmann::ordered_json stripeList = nlohmann::ordered_json::array();
  for (const Stripe& s : stripes) {
    stripeList.push_back({{"id", s.id}, {"y", s.y}, {"height", s.height}});
  }
  nlohmann::ordered_json doc = {{"codec", std::string(codecText(codec))},
                                {"width", width},
                                {"height", height},
                                {"stripes", std::move(stripeList)}};
  return doc.dump();
}

void appendRecord(Bytes& out, uint8_t stripe, uint8_t flags, uint64_t ptsUs,
                  std::span<const uint8_t> payload) {
  out.reserve(out.size() + kRecordHeadSize + payload.size());
  out.push_back(stripe);
  out.push_back(flags);
  putBE(out, ptsUs, 8);
  putBE(out, static_cast<uint32_t>(payload.size()), 4);
  out.insert(out.end(), payload.begin(), payload.end());
}

Bytes encodeRecord(uint8_t stripe, uint8_t flags, uint64_t ptsUs, std::span<const uint8_t> payload) {
  Bytes out;
  appendRecord(out, stripe, flags, ptsUs, payload);
  return out;
}

Bytes groupPayload(uint16_t mask) {
  return Bytes{static_cast<uint8_t>(mask >> 8), static_cast<uint8_t>(mask)};
}

}  // namespace lumend
