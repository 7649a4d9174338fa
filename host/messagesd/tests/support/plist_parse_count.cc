#include "tests/support/plist_parse_count.h"

#include <dlfcn.h>
#include <plist/plist.h>

#include <atomic>
#include <cstdlib>

namespace {

std::atomic<size_t> parses{0};

}  // namespace

// Defined in the program, so it comes before the library's own, which it then calls.
extern "C" void plist_from_memory(const char* data, uint32_t length, plist_t* plist) {
  using Parse = void (*)(const char*, uint32_t, plist_t*);
  static const Parse library = reinterpret_cast<Parse>(dlsym(RTLD_NEXT, "plist_from_memory"));
  if (!library) std::abort();
  parses.fetch_add(1);
  library(data, length, plist);
}

namespace messagesd::testing {

size_t plistParses() { return parses.load(); }

}  // namespace messagesd::testing
