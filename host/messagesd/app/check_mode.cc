// check: can this process read the Messages database?
#include <nlohmann/json.hpp>

#include "app/command_line.h"
#include "app/modes.h"
#include "app/store.h"
#include "base/helper_error.h"
#include "platform/name_resolver.h"

namespace messagesd {

int runCheck(const Invocation& invocation, Console& console, NameResolver& contacts) {
  nlohmann::json report{{"db", invocation.dbPath}, {"binary", executablePath()}};
  try {
    auto store = openChatStore(invocation.dbPath);
    report["access"] = true;
    report["snapshot"] = store->db().snapshot();
    report["contacts"] = contacts.access();
    printJSON(console, report);
    return 0;
  } catch (const HelperError& e) {
    report["access"] = false;
    report["error"] = {{"code", e.code()}, {"message", e.message()}};
    report["contacts"] = contacts.access();
    printJSON(console, report);
    return e.code() == "no_access" ? 3 : 1;
  }
}

}  // namespace messagesd
