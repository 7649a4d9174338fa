// Feeds arbitrary bytes to the test record reader and checks that what it parsed re-encodes
// to exactly the bytes it consumed.
#include <cstdlib>
#include <cstring>

#include "tests/support/record_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumend;
  const auto parsed = testing::parseRecords(std::span(data, size));
  Bytes again;
  for (const auto& r : parsed.records) {
    appendRecord(again, r.stripe, r.flags, r.ptsUs, r.payload);
    testing::parseState(r.payload);
    testing::parseGroup(r.payload);
    testing::parseInfo(r.payload);
  }
  if (again.size() + parsed.trailing != size) std::abort();
  if (!again.empty() && std::memcmp(again.data(), data, again.size()) != 0) std::abort();
  return 0;
}
