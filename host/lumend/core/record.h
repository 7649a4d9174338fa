// The record stream's wire format. Every record is a 14-byte big-endian head (stripe id,
// flags, ptsUs, payload length) followed by its payload. Stripe records carry Annex B
// pictures, state records a `StripeState`, group records a 16-bit stripe mask and the info
// record (stripe 255) the JSON of `StreamInfo`.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/encoder_config.h"
#include "core/stripe.h"

namespace lumend {

using Bytes = std::vector<uint8_t>;

namespace RecordFlags {
inline constexpr uint8_t config = 0x01;    // payload begins with the parameter sets
inline constexpr uint8_t keyframe = 0x02;  // a sync picture
inline constexpr uint8_t reencode = 0x10;  // group record of a re-encode
inline constexpr uint8_t state = 0x20;
inline constexpr uint8_t group = 0x40;
inline constexpr uint8_t info = 0x80;
}  // namespace RecordFlags

inline constexpr uint8_t kGroupStripe = 254;
inline constexpr uint8_t kInfoStripe = 255;
inline constexpr size_t kRecordHeadSize = 14;

// What a stripe's pictures currently are.
struct StripeState {
  int scale = 1000;  // per mille, 125..1000
  bool refined = false;
  int width = 0;   // of the encoded picture
  int height = 0;

  // 8 bytes: scale (BE16), refined, 0, width (BE16), height (BE16).
  Bytes payload() const;
  friend bool operator==(const StripeState&, const StripeState&) = default;
};

struct StreamInfo {
  Codec codec = Codec::h264;
  int width = 0;
  int height = 0;
  std::vector<Stripe> stripes;

  // Compact JSON: {"codec":…,"width":…,"height":…,"stripes":[{"id":…,"y":…,"height":…},…]}.
  std::string json() const;
};

// The whole record, head and payload.
Bytes encodeRecord(uint8_t stripe, uint8_t flags, uint64_t ptsUs, std::span<const uint8_t> payload);
// Appends the whole record to `out`.
void appendRecord(Bytes& out, uint8_t stripe, uint8_t flags, uint64_t ptsUs,
                  std::span<const uint8_t> payload);

// The group record's payload: bit i set when stripe i was submitted; ids above 15 have no bit.
Bytes groupPayload(uint16_t mask);

}  // namespace lumend
