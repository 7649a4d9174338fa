#include "tests/support/record_reader.h"

#include <nlohmann/json.hpp>

namespace lumend::testing {
namespace {

uint64_t getBE(std::span<const uint8_t> bytes, size_t at, int count) {
  uint64_t value = 0;
  for (int i = 0; i < count; ++i) value = value << 8 | bytes[at + i];
  return value;
}

}  // namespace

ParsedStream parseRecords(std::span<const uint8_t> bytes) {
  ParsedStream out;
  size_t pos = 0;
  while (bytes.size() - pos >= kRecordHeadSize) {
    const uint64_t length = getBE(bytes, pos + 10, 4);
    if (length > bytes.size() - pos - kRecordHeadSize) break;
    Record r;
    r.stripe = bytes[pos];
    r.flags = bytes[pos + 1];
    r.ptsUs = getBE(bytes, pos + 2, 8);
    const auto payload = bytes.subspan(pos + kRecordHeadSize, length);
    r.payload.assign(payload.begin(), payload.end());
    out.records.push_back(std::move(r));
    pos += kRecordHeadSize + length;
  }
  out.trailing = bytes.size() - pos;
  return out;
}

std::optional<StripeState> parseState(std::span<const uint8_t> payload) {
  if (payload.size() != 8) return std::nullopt;
  StripeState s;
  s.scale = static_cast<int>(getBE(payload, 0, 2));
  s.refined = payload[2] != 0;
  s.width = static_cast<int>(getBE(payload, 4, 2));
  s.height = static_cast<int>(getBE(payload, 6, 2));
  return s;
}

std::optional<uint16_t> parseGroup(std::span<const uint8_t> payload) {
  if (payload.size() != 2) return std::nullopt;
  return static_cast<uint16_t>(getBE(payload, 0, 2));
}

std::optional<StreamInfo> parseInfo(std::span<const uint8_t> payload) {
  const auto doc = nlohmann::json::parse(payload.begin(), payload.end(), nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  try {
    StreamInfo info;
    const auto codec = codecFromText(doc.at("codec").get<std::string>());
    if (!codec) return std::nullopt;
    info.codec = *codec;
    info.width = doc.at("width").get<int>();
    info.height = doc.at("height").get<int>();
    for (const auto& s : doc.at("stripes")) {
      info.stripes.push_back(
          Stripe{s.at("id").get<int>(), s.at("y").get<int>(), s.at("height").get<int>()});
    }
    return info;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace lumend::testing
