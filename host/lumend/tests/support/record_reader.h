// Parses a record stream back into records, as a reader of lumend's standard output would.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/record.h"

namespace lumend::testing {

struct Record {
  uint8_t stripe = 0;
  uint8_t flags = 0;
  uint64_t ptsUs = 0;
  Bytes payload;
};

struct ParsedStream {
  std::vector<Record> records;
  size_t trailing = 0;  // bytes of an incomplete record at the end
};

ParsedStream parseRecords(std::span<const uint8_t> bytes);

// A stripe's picture: neither a state, group nor info record.
inline bool isPicture(const Record& r) {
  return r.stripe < kGroupStripe && !(r.flags & RecordFlags::state);
}

// The state payload read back; none unless it is exactly 8 bytes.
std::optional<StripeState> parseState(std::span<const uint8_t> payload);
// The info payload read back by key; none when it is not such JSON.
std::optional<StreamInfo> parseInfo(std::span<const uint8_t> payload);
// The 16-bit mask of a group payload; none unless it is exactly 2 bytes.
std::optional<uint16_t> parseGroup(std::span<const uint8_t> payload);

}  // namespace lumend::testing
