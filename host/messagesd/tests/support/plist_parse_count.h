// Counts the payloads handed to the property-list library's parser. A program that links this
// wraps the library's plist_from_memory, so a test can show that a payload never reached it.
#pragma once

#include <cstddef>

namespace messagesd::testing {

// Calls of plist_from_memory in this process so far.
size_t plistParses();

}  // namespace messagesd::testing
