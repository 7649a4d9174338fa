// PlistBounds: a look at a property list before the property-list library parses it. The library
// recurses once for every level of nesting (and compares each level with all above it), and it
// builds an object anew for every reference to it, so a small hostile list can exhaust its stack,
// its time or the memory. The look reads the bytes the way the library does, binary when they
// start with "bplist00" and XML otherwise, without recursion, in time and memory bounded by the
// limits it is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

namespace messagesd {

struct PlistBounds {
  size_t maxNesting;  // arrays, sets and dictionaries within one another
  size_t maxBytes;    // of the list, and of a binary list's objects counted once per reference
  // Values and keys the library builds: a binary list's objects counted once per reference, an
  // XML list's elements.
  size_t maxNodes = std::numeric_limits<size_t>::max();

  // True when `bytes` stay within every bound. Binary bytes whose trailer, offsets or references
  // the library could not follow are outside: the library would refuse them too. XML is only
  // counted, not checked: what the library refuses stays refused.
  bool admit(std::span<const uint8_t> bytes) const;
};

}  // namespace messagesd
