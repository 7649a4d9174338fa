// contacts-auth: may this process read the user's contacts?
#include <nlohmann/json.hpp>

#include "app/modes.h"
#include "platform/name_resolver.h"

namespace messagesd {

int runContactsAuth(const Invocation&, Console& console, NameResolver& contacts) {
  // The contact folder asks nobody: access is granted when it can be read.
  std::string word = contacts.access();
  bool granted = word == "authorized" || word == "limited";
  printJSON(console, {{"contacts", granted ? std::string("authorized") : word}});
  return granted ? 0 : 3;
}

}  // namespace messagesd
